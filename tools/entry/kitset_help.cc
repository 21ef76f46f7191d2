#include "entry/kitset_help.h"

#include "output/kitset_output.h"

namespace kitprune::kitset {
namespace {

constexpr std::string_view kUsage = "usage: kitset build DESCRIPTION BASE [--force]";
constexpr std::string_view kDumpUsage = "usage: kitset dump [--json] BASE";
constexpr std::string_view kCheckUsage = "usage: kitset check [--json] BASE";
constexpr std::string_view kPlanUsage = "usage: kitset plan [--json] BASE NAME...";
constexpr std::string_view kDiffUsage = "usage: kitset diff [--json] A B";
constexpr std::string_view kRecoverUsage = "usage: kitset recover [--trust-owner] BASE";
constexpr std::string_view kUndoUsage = "usage: kitset undo [--show [--json] | --forget] BASE";

constexpr std::string_view kBuildHelp[] = {
    "Writes the file set BASE.b01 to BASE.b06 that the DESCRIPTION file describes;",
    "a DESCRIPTION of - is standard input. An existing set is replaced only with --force.",
    "",
    "Description lines (# starts a comment line):",
    "  app NUMBER NAME [TEXT]          .b01 application record",
    "  cmd NAME[/V] KIND [APP] [text=T] [binding=B] [rest=R]",
    "                                  .b02 command record",
    "  menu NAME[/V] [TEXT]            .b03 menu record",
    "  entry NAME[/V] KIND RECORD      .b05 index entry (no index is generated then)",
    "  raw EXT TEXT, or EXT TEXT       a record of any file, EXT being b01 to b06",
    "  header EXT TEXT                 the header record of b02, b03 or b05",
    "  count EXT N                     header columns 1-4 hold N",
    "  cut EXT N                       the last N bytes of the file are dropped",
    "  missing EXT                     the file is not written",
    "Quoted pieces keep blanks and take \\xNN, \\\" and \\\\. Only a \"/\" outside quotes",
    "sets the variant (NAME/V or \"NAME\"/\"V\"); one inside quotes belongs to the name.",
    "Exit status 0 when the set is written, 2 for a bad command line, an existing set",
    "without --force, or a description or set that cannot be read or written.",
};

constexpr std::string_view kDumpHelp[] = {
    "Shows the file set BASE.b01 to BASE.b06 one item a line, in this order:",
    "  set base=BASE",
    "  file EXT name=FILE bytes=N records=N [count=C] [cut=N]   (count for b02, b03, b05)",
    "  app record=R number=N name=T text=T commands=N          (the application run)",
    "  cmd record=R name=T variant=T kind=N app=N binding=T",
    "  menu record=R name=T variant=T text=T",
    "  entry record=R name=T variant=T kind=N source=N",
    "  stray EXT record=R why=W bytes=T",
    "W is not-application, behind-application-run, behind-count or cut-short.",
    "T is a text in double quotes without its trailing blanks, in which the bytes 0-31",
    "and 127-255 are written \\xNN (two upper-case hexadecimal digits), the quote \\\"",
    "and the backslash \\\\; every other byte (32-126) stands for itself. A number field",
    "that does not decode shows its columns as such a text.",
    "With --json the same as one JSON object, in which a text is a JSON string whose",
    "bytes 0-31 and 127-255 are written \\u00nn (the byte's value, two lower-case",
    "hexadecimal digits), the quote \\\" and the backslash \\\\; a number field is an",
    "integer, or null with its columns as a text in the key NAME_raw (\"kind_raw\").",
    "Exit status 0, 2 when the set is not there or cannot be read.",
};

constexpr std::string_view kCheckHelp[] = {
    "Checks the file set BASE.b01 to BASE.b06 and shows one line per finding:",
    "record counts against file sizes, partial records, number fields that do not",
    "decode, an index that is not sorted or whose entries name the wrong records,",
    "commands and menus without one index entry, commands of kind 25 or 26 of an",
    "application that no application record carries, an index too large for kitprune",
    "to rebuild, and what a run that died left beside the set.",
    "Lines beginning \"note: \" are no findings: records kitprune passes over and the",
    "ambiguous expressions that kitprune would report for the set, found by its own",
    "rebuild of the index where that reads the commands and menus (the first 16 columns",
    "of each counted record) as kitprune does; a partial-record finding names the record",
    "cut short.",
    "With --json one object {\"findings\":[...],\"notes\":[...]}, each item",
    "{\"kind\":K,\"file\":F,\"record\":R,\"text\":LINE} (file and record null where",
    "none is meant); texts as dump --json writes them.",
    "Exit status 0 when there is no finding, 1 when there is one, 2 when the set is not",
    "there or a file of it cannot be read.",
};

constexpr std::string_view kPlanHelp[] = {
    "Shows what a prompted kitprune run on BASE, in place, would do when it is answered",
    "with the NAMEs in order and then an empty answer: the applications and commands it",
    "removes, the names it does not find or never asks for, whether it writes the set,",
    "the index entries afterwards and its report of ambiguous expressions; when the run",
    "fails, its message and that it leaves the set unchanged. The run is kitprune's own:",
    "it reads the set where it stands and writes only to a private folder under $TMPDIR",
    "(or /tmp), which is removed again; nothing is written beside the set. It holds the",
    "set's lock as a reader does, trying again while another run holds it; a set that",
    "stays held is refused as the run would be. An unfinished replacement that an earlier",
    "run left is completed first, inside the plan only (first line: completes",
    "earlier-replacement).",
    "Texts as dump writes them, but answers as they were given, blanks included (a blank",
    "answer ends the questions as an empty one does); with --json one object, texts as",
    "dump --json writes them.",
    "Exit status 0 when something would be removed, 1 when nothing would, 2 when the",
    "run would fail or the plan cannot be made.",
};

constexpr std::string_view kDiffHelp[] = {
    "Compares the sets A and B kind by kind, one line per difference: \"- \" for what",
    "only A holds, \"+ \" for what only B holds, \"~ \" for an item that changed.",
    "Each kind is a shortest edit of its items in file order: the longest sequence of",
    "items alike in both, in order, is aligned; an item the other set holds alike",
    "elsewhere only moved and is not shown; what is left between two aligned items pairs",
    "by key (\"~ \"), the rest is \"- \" or \"+ \". Keys: applications by name, commands by",
    "name, variant, kind and application, menus by name and variant, index entries by",
    "name, variant and kind (compared by the command or menu they point at, shown by",
    "their source numbers), other records by their bytes, headers by their file (a right",
    "count is alike any right count); the .b04 and .b06 records by position. Record",
    "numbers alone are no difference: after a kitprune run diff shows the records it",
    "removed. Where one kind has very many differences, or a run of changes longer than",
    "4096 items, it is shown as ranges of records that differ:",
    "\"~ KIND range EXT a=F-L b=F-L\" (none for an empty side).",
    "Texts as dump writes them; with --json one object, texts as dump --json writes them.",
    "Exit status 0 when the sets hold the same items, 1 when they differ, 2 when either",
    "set is not there or cannot be read.",
};

constexpr std::string_view kRecoverHelp[] = {
    "Completes the replacement of the set BASE that a kitprune run (or kitset build) left",
    "unfinished when it was killed: the set becomes wholly the new one, and the hidden",
    "files the run left beside the set are removed. kitprune itself does the same before",
    "it reads a set; check shows whether there is anything to do.",
    "A record that another user wrote, or that others may write, is not obeyed; with",
    "--trust-owner, root completes a record of another user, but only what she could have",
    "done herself: every file at a name it gives absent or hers, in a directory she may write.",
    "A record that fits none of the set's files (a copy of the set) is not completed.",
    "Exit status 0 when a replacement was completed, 1 when there was nothing to complete,",
    "2 when the set is not there, a run is using it or the replacement cannot be completed.",
};

constexpr std::string_view kUndoHelp[] = {
    "Puts the set BASE back as it stood before the last run that replaced its files",
    "(kitprune, kitset build over a set, or kitset undo itself), byte for byte: every such",
    "run keeps the files it replaced beside the set as its previous generation",
    "(.BASE.EXT.kitprune-prev, described in .BASE.kitprune-prev), moved, not copied, and",
    "undo exchanges the set with it in one recorded replacement, locked as a run is. A",
    "second undo redoes the run. Where the run made the set from nothing, undo removes it.",
    "Refused, and nothing touched, where the set's files are not the ones that run wrote",
    "(the refusal names the file), or where the generation is not this user's own, private",
    "and whole. KITPRUNE_UNDO=0 in a run's environment keeps no generation.",
    "With --show it tells what the last run did and whether undo is possible (--json: one",
    "object); with --forget it drops the generation, freeing its files' space.",
    "Exit status 0 when done (--show: undo is possible), 1 when there is nothing to undo",
    "or undo is refused (the reason on standard error), 2 for a bad command line, a set",
    "that is not there, a run that is using it, or a generation that cannot be exchanged.",
};

constexpr Verb kVerbs[] = {
    {"build", kUsage, kBuildHelp, 3, false, false},
    {"dump", kDumpUsage, kDumpHelp, 2, false, true},
    {"check", kCheckUsage, kCheckHelp, 2, false, true},
    {"plan", kPlanUsage, kPlanHelp, 2, true, true},
    {"diff", kDiffUsage, kDiffHelp, 3, false, true},
    {"recover", kRecoverUsage, kRecoverHelp, 2, false, false},
    {"undo", kUndoUsage, kUndoHelp, 2, false, true},
};

// The top of kitset --help: every verb in one line, before the help of each.
constexpr std::string_view kOverview[] = {
    "usage: kitset VERB [OPTION...] WORD...   (kitset VERB --help shows one verb)",
    "  build DESCRIPTION BASE [--force]   write a set from a description (- is stdin)",
    "  dump [--json] BASE                 show the set, one item a line",
    "  check [--json] BASE                show what in the set kitprune would trip over",
    "  plan [--json] BASE NAME...         show what a run removing NAME... would do",
    "  diff [--json] A B                  show how two sets differ, item by item",
    "  recover [--trust-owner] BASE       complete a replacement that a killed run left",
    "  undo [--show [--json] | --forget] BASE",
    "                                     put the set back as before its last run",
    "  --version                          show the version",
};

// After every verb's help in kitset --help: the options of any verb, and the rule that each
// verb's status follows.
constexpr std::string_view kStatusRule[] = {
    "Options of every verb: --help or -h shows its help (alone, this text); --version",
    "alone shows the version; -- ends the options (a word after it is no option).",
    "",
    "Exit status of every verb: 0 done, or no findings; 1 findings, or nothing to do;",
    "2 a bad command line, or a set that is not there or cannot be read. A status 2 says",
    "why in one line: on standard error (\"kitset: ...\"), or as check's finding of the",
    "file that cannot be read.",
};

}  // namespace

const Verb* find_verb(std::string_view name) {
  for (const Verb& verb : kVerbs) {
    if (verb.name == name) return &verb;
  }
  return nullptr;
}

void show_help(const Verb& verb) {
  out_line(verb.usage);
  for (std::string_view line : verb.help) out_line(line);
}

void show_every_help() {
  for (std::string_view text : kOverview) out_line(text);
  out_line("");
  for (const Verb& verb : kVerbs) {
    show_help(verb);
    out_line("");
  }
  for (std::string_view text : kStatusRule) out_line(text);
}

}  // namespace kitprune::kitset

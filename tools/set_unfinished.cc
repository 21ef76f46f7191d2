/*
 * Gathers the findings for one set from two sources into a single list. Unfinished work comes
 * first, in the order the record layer returns it, with its kind turned into a word; at most one
 * finding about the kept generation follows. Both lookups use the set path derived from the same
 * base.
 */
#include "set_unfinished.h"

#include "records/set_names.h"
#include "transaction/generation.h"
#include "transaction/transaction.h"

namespace kitprune::kitset {

std::vector<Finding> unfinished_findings(const std::string& base) {
  std::vector<Finding> findings;
  for (const Unfinished& u : unfinished_work_of(set_path_of(base))) {
    Finding f;
    f.text = u.text;
    f.file = u.file;
    // cut_short shares the word "unfinished", so only text and file can tell the two apart. There
    // is no default: a kind without a case would keep f.kind as Finding initialises it.
    switch (u.kind) {
      case Unfinished::Kind::leftover:
        f.kind = "leftover";
        break;
      case Unfinished::Kind::unfinished:
      case Unfinished::Kind::cut_short:
        f.kind = "unfinished";
        break;
      case Unfinished::Kind::not_obeyed:
        f.kind = "not-obeyed";
        break;
      case Unfinished::Kind::entry:
        f.kind = "record-entry";
        break;
      case Unfinished::Kind::trouble:
        f.kind = "trouble";
        break;
    }
    findings.push_back(std::move(f));
  }
  // A kept generation that cannot be used is a finding (never a leftover: nothing removes it
  // but kitset undo --forget, or the next commit where it is this user's).
  const GenerationReading generation = judge_generation(set_path_of(base));
  if (generation.state == GenerationReading::State::damaged ||
      generation.state == GenerationReading::State::foreign) {
    Finding f;
    f.kind = "generation";
    // front() needs a non-empty list, so with no files the finding names the description path
    // instead.
    f.file = generation.files.empty() ? generation_description_path(set_path_of(base))
                                      : generation.files.front();
    f.text = (generation.state == GenerationReading::State::foreign
                  ? "kept generation of another user, not used: "
                  : "kept generation that cannot be used: ") +
             generation.detail;
    findings.push_back(std::move(f));
  }
  return findings;
}

}  // namespace kitprune::kitset

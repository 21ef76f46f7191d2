"""Every failure of kitprune says why: a table of damaged sets and inputs.

Each damage of a sound set (a file missing, empty, cut short or garbled; a bad number or
count; a directory or a held file at a name; a scratch name taken) meets each way of
giving the names (the command line, the prompts, an input that ends at each question).
Every run is compared with the model (standard output, status, files, the notes), and
every run that ends with status 255 must give at least one reason on standard error.

  python3 tests/model/failure_reasons.py --program build/kitprune
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import differential  # noqa: E402
import kitprune_model as model  # noqa: E402

field = differential.field
header = differential.header
i4 = differential.i4
LENGTHS = model.SET_LENGTHS


def app(number_field, name, text=b"Some text"):
  return b"#1" + field(number_field, 4) + field(name, 20) + field(text, 56)


def command(name, kind_field, app_field):
  return field(name, 15) + b" " + field(b"command text", 80) + kind_field + b"    " + \
      app_field + b"    " + field(b"", 137)


TITLE = field(b"TITLE of the set", 82)
APPS = [app(i4(7), b"EDITOR"), app(i4(12), b"MAILER")]
COMMANDS = [command(b"EDIT", i4(25), i4(7)), command(b"MAIL", i4(25), i4(12)),
            command(b"HELP", i4(3), i4(7)), command(b"SPOOL", i4(26), i4(12))]
MENUS = [field(b"MAIN", 15) + b" " + field(b"menu text", 40)]


def sound_set():
  return {
      "b01": TITLE + b"".join(APPS),
      "b02": header(len(COMMANDS) + 1, 249) + b"".join(COMMANDS),
      "b03": header(len(MENUS) + 1, 56) + b"".join(MENUS),
      "b04": field(b"logic unit", 32),
      "b05": field(b"old index", 24),
      "b06": field(b"table", 16),
  }


def damages():
  """(name, change): each change takes the set's files, and may add to the case."""
  table = [("sound", lambda files, case: None)]

  def put(ext, data):
    return lambda files, case: files.__setitem__(ext, data)

  def cut_by(ext, n):
    return lambda files, case: files.__setitem__(ext, files[ext][:len(files[ext]) - n])

  table += [
      ("b01-empty", put("b01", b"")),
      ("b01-title-only", put("b01", TITLE)),
      ("b01-less-than-a-record", put("b01", TITLE[:40])),
      ("b01-title-and-a-cut-record", put("b01", TITLE + APPS[0][:30])),
      ("b01-no-marked-record", put("b01", TITLE + field(b"other record", 82))),
      ("b01-bad-numbers", put("b01", TITLE + app(b"12a ", b"EDITOR") + app(b"    ", b"MAILER"))),
      ("b01-number-zero", put("b01", TITLE + app(i4(0), b"EDITOR") + APPS[1])),
      ("b02-bad-kind", put("b02", header(3, 249) + command(b"EDIT", b"2a  ", i4(7)) +
                          COMMANDS[1])),
      ("b02-bad-application", put("b02", header(3, 249) + command(b"EDIT", i4(25), b"x   ") +
                                 COMMANDS[1])),
      ("b02-count-beyond", put("b02", header(len(COMMANDS) + 3, 249) + b"".join(COMMANDS))),
      ("b02-count-short", put("b02", header(2, 249) + b"".join(COMMANDS))),
      ("b03-count-beyond", put("b03", header(len(MENUS) + 2, 56) + b"".join(MENUS))),
  ]
  for bad in differential.BAD_COUNTS:
    table.append(("b02-count-%r" % bad, put("b02", field(bad, 249) + b"".join(COMMANDS))))
    table.append(("b03-count-%r" % bad, put("b03", field(bad, 56) + b"".join(MENUS))))
  for ext, length in sorted(LENGTHS.items()):
    table.append(("%s-missing" % ext, lambda files, case, e=ext: files.pop(e)))
    table.append(("%s-empty" % ext, put(ext, b"")))
    table.append(("%s-cut-by-one" % ext, cut_by(ext, 1)))
    table.append(("%s-cut-by-half-a-record" % ext, cut_by(ext, length // 2)))
    table.append(("%s-a-directory" % ext,
                  lambda files, case, e=ext: (files.pop(e), case["dirs"].add("qv3." + e))))
  table += [
      ("output-b03-held", lambda files, case: case["held"].append("qv3.b03")),
      ("FOR040-a-directory", lambda files, case: case["dirs"].add("FOR040")),
  ]
  return table


# (name, words, standard input): the names from the command line, from the prompts, and
# inputs that end at each question.
INPUTS = [
    ("one-word", [b"qv3", b"out", b"EDITOR"], b""),
    ("two-words", [b"qv3", b"out", b"MAILER", b"EDITOR"], b""),
    ("in-place", [b"qv3", b"qv3", b"EDITOR"], b""),
    ("not-found", [b"qv3", b"out", b"NOSUCH"], b""),
    ("prompted", [], b"\n\nEDITOR\n\n"),
    ("prompted-in-place", [b"qv3", b"qv3"], b"MAILER\nEDITOR\n\n"),
    ("output-prompted", [b"qv3"], b"out\nEDITOR\n\n"),
    ("end-at-first-question", [], b""),
    ("end-at-second-question", [], b"qv3\n"),
    ("end-at-application-question", [], b"qv3\nout\n"),
    ("end-after-one-answer", [], b"qv3\nout\nEDITOR\n"),
    ("ctrl-z-at-application-question", [b"qv3", b"out"], b"\x1aEDITOR\n"),
]


def cases():
  for damage, change in damages():
    for name, words, stdin in INPUTS:
      files = sound_set()
      case = {"dirs": set(), "words": list(words), "stdin": stdin, "env": {}, "held": []}
      change(files, case)
      case["files"] = {"qv3." + ext: data for ext, data in files.items()}
      yield "%s/%s" % (damage, name), case


def main():
  parser = argparse.ArgumentParser()
  parser.add_argument("--program", required=True)
  args = parser.parse_args()
  program = os.path.abspath(args.program).encode()
  failed = 0
  runs = 0
  for label, case in cases():
    runs += 1
    problems, expected, actual = differential.compare(case, program)
    if problems:
      failed += 1
      differential.report(label, case, problems, expected, actual)
  print("runs %d with problems %d" % (runs, failed))
  return 1 if failed else 0


if __name__ == "__main__":
  sys.exit(main())

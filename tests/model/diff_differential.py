"""Differential test of kitset diff against real kitprune runs.

For generated sets (the generator of differential.py), each given an index that matches its
commands and menus as kitprune's rebuild would make it (up to the order of equal names), a
real prompted kitprune run in place answered with application names, and then
`kitset diff --json` and `kitset diff` of the set before and after the run:
  - what diff shows only in the first set is exactly the records that the run removed, read
    off the bytes of the two sets (of records alike in every byte, kitprune removes the
    first): the applications and commands that went, the index entries that pointed at those
    commands, the records behind the record count that the rewrite left out;
  - nothing is shown only in the second set, no item changed but a header record (the run
    rewrites the record count), no ranges;
  - the text form shows the same items, by kind and record number.
A record behind the application run that joins it when the run before it shrinks is a real
change of the listing; such a case is held to the other kinds only.

  python3 tests/model/diff_differential.py --kitset build/kitset --kitprune build/kitprune \\
      --runs 300 --seed 1
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import differential as gen  # noqa: E402
import kitprune_model as model  # noqa: E402
from plan_differential import Mismatch, command_line, run_cases, check, removed_indexes, json_or_fail, lf_lines  # noqa: E402

LENGTHS = model.SET_LENGTHS


def run(argv, cwd, env, stdin=b""):
  proc = subprocess.run(argv, cwd=cwd, input=stdin, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, env=env, timeout=120)
  return proc.returncode, proc.stdout, proc.stderr


def records(data, length):
  return [data[k:k + length] for k in range(0, len(data) - length + 1, length)]


def sane_count(data, length):
  """The record count of a ".b02" or ".b03" file when it is one that kitprune takes as it
  stands (decodes, 1 to the records the file holds, no record cut short), else None."""
  if len(data) % length or len(data) < length:
    return None
  status, count = model.decode_int(data[:4])
  if status != 0 or not 1 <= count <= len(data) // length:
    return None
  return count


def matching_index(files):
  """A ".b05" file of one entry per command and menu that kitprune reads (records 2 to the
  count), sorted by name field; None when the counts are not sane."""
  counts = {ext: sane_count(files.get(ext, b""), LENGTHS[ext]) for ext in ("b02", "b03")}
  if None in counts.values():
    return None
  entries = []
  for ext, kind in (("b02", 1), ("b03", 8)):
    recs = records(files[ext], LENGTHS[ext])
    for k in range(2, counts[ext] + 1):
      entries.append(recs[k - 1][:16] + gen.i4(kind) + gen.i4(k))
  entries.sort(key=lambda e: e[:16])
  return gen.header(len(entries) + 1, 24) + b"".join(entries)


def place(directory, files):
  for ext, data in files.items():
    with open(os.path.join(directory, "s." + ext), "wb") as f:
      f.write(data)


def read_files(directory):
  out = {}
  for ext in LENGTHS:
    path = os.path.join(directory, "s." + ext)
    if os.path.exists(path):
      with open(path, "rb") as f:
        out[ext] = f.read()
  return out


def shown_items(lines):
  """(sign, kind, record, file) of each line of the text form."""
  out = []
  for line in lines:
    words = line.split(b" ")
    sign, kind = words[0], words[1].decode()
    fields = dict(w.split(b"=", 1) for w in words[2:] if b"=" in w)
    record = int(fields[b"record"]) if b"record" in fields and fields[b"record"].isdigit() else None
    file = fields.get(b"file", b"").decode() or None
    out.append((sign.decode(), kind, record, file))
  return out


def alike_twin(rng, files):
  """Puts beside an application record of the run one alike in value, not in bytes: its
  number written another way ("45  ", " 45 ", " +45", "045 "), before or after it. Gives
  its name, or None."""
  b01 = files["b01"]
  apps = [k for k in range(0, len(b01) - 81, 82) if b01[k:k + 2] == b"#1"]
  if not apps:
    return None
  k = rng.choice(apps)
  status, value = model.decode_int(b01[k + 2:k + 6])
  if status != 0 or not 0 <= value < 100:
    return None
  forms = [b"%-4d" % value, b"%4d" % value, b" %-3d" % value, b"+%-3d" % value,
           b"%04d" % value]
  form = rng.choice([f for f in forms if f != b01[k + 2:k + 6]])
  twin = b01[k:k + 2] + form + b01[k + 6:k + 82]
  at = k if rng.random() < 0.5 else k + 82
  files["b01"] = b01[:at] + twin + b01[at:]
  return b01[k + 6:k + 26].strip(b" ")


def one_case(rng, kitset, kitprune, env, scratch):
  files, app_names = gen.gen_set(rng)
  index = matching_index(files)
  if index is None or "b05" not in files or "b01" not in files:
    return ["unusable counts"]
  files["b05"] = index
  names = [gen.answer_for_app(rng, app_names) for _ in range(rng.choice([1, 1, 2, 3]))]
  if rng.random() < 0.15:
    twin = alike_twin(rng, files)
    if twin is not None:
      names.insert(0, twin)
  names = [n for n in names if b"\n" not in n and b"\x1a" not in n]
  work = tempfile.mkdtemp(dir=scratch)
  try:
    here, there = os.path.join(work, "here"), os.path.join(work, "there")
    os.mkdir(here)
    os.mkdir(there)
    place(here, files)
    place(there, files)
    status, out, _ = run([kitset, "dump", "--json", "s"], here, env)
    if status != 0:
      return ["not dumped"]
    before = json_or_fail(out, "dump --json")
    stdin = b"".join(n + b"\n" for n in names) + b"\n"
    real_status, real_out, real_err = run([kitprune, "s", "s"], there, env, stdin)
    if real_status != 0:
      return ["run failed"]
    after_files = read_files(there)
    status, out, _ = run([kitset, "dump", "--json", "s"], there, env)
    check(status == 0, "the set after the run is not dumped", status, out)
    after = json_or_fail(out, "dump --json after the run")

    # The records that went, off the bytes: whole records of .b01, and of .b02 behind its
    # header, matched from the end.
    went = {}
    kept = {}
    for ext, first in (("b01", 0), ("b02", 1)):
      a = records(files[ext], LENGTHS[ext])[first:]
      b = records(after_files.get(ext, b""), LENGTHS[ext])[first:]
      gone = removed_indexes(a, b)
      check(len(gone) == len(a) - len(b), "the run did more than remove records of " + ext,
            a, b)
      went[ext] = {i + 1 + first for i in gone}
      rest = [i for i in range(len(a)) if i not in set(gone)]
      kept[ext] = {i + 1 + first: j + 1 + first for j, i in enumerate(rest)}
    apps_before = {a["record"] for a in before["applications"]}
    apps_after = {a["record"] for a in after["applications"]}
    joined = any((r in apps_before) != (kept["b01"][r] in apps_after) for r in kept["b01"])
    removed_commands = {c["record"] for c in before["commands"] if c["record"] in went["b02"]}

    def item(kind, x):
      return dict([("item", kind)] + list(x.items()))

    expected = [item("app", a) for a in before["applications"] if a["record"] in went["b01"]]
    expected += [item("cmd", c) for c in before["commands"] if c["record"] in went["b02"]]
    expected += [item("entry", e) for e in before["index"]
                 if e["kind"] == 1 and e["source"] in removed_commands]
    expected += [item("stray", s) for s in before["strays"]
                 if s["file"] in went and s["record"] in went[s["file"]]]

    status, out, err = run([kitset, "diff", "--json", os.path.join(here, "s"),
                            os.path.join(there, "s")], work, env)
    check(err == b"" and status == (1 if expected or joined or out.count(b"header") else 0),
          "diff --json status", status, err)
    d = json_or_fail(out, "diff --json")
    only_a, only_b, changes = d["only_a"], d["only_b"], d["changed"]
    if joined:
      # The listing itself changed: applications and .b01 strays are not held to it.
      def other(x):
        return x["item"] != "app" and not (x["item"] == "stray" and x["file"] == "b01")
      expected = [x for x in expected if other(x)]
      only_a = [x for x in only_a if other(x)]
      only_b = [x for x in only_b if other(x)]
      changes = [x for x in changes if other(x)]
    check(only_a == expected, "diff shows other records going than the run removed",
          only_a, expected, names, real_out)
    check(only_b == [], "diff shows records the run did not add", only_b)
    check(all(c["item"] == "header" for c in changes),
          "diff shows changes the run did not make", changes)
    check(d["more"] == [] and d["ranges"] == [], "diff shows ranges or counts", d)

    status, out, err = run([kitset, "diff", os.path.join(here, "s"), os.path.join(there, "s")],
                           work, env)
    shown = shown_items(lf_lines(out))
    if not joined:
      gone = [("-", x["item"], x["record"], x["file"] if x["item"] == "stray" else None)
              for x in d["only_a"]]
      check([s for s in shown if s[0] == "-"] == gone, "diff's lines show other items going",
            shown, gone)
    check(len(shown) == len(d["only_a"]) + len(d["only_b"]) + len(d["changed"]),
          "diff and diff --json show a different number of items", shown, d)
    repeats = len({a["name"] for a in before["applications"]}) < len(before["applications"])
    repeats_cmd = len({c["name"] for c in before["commands"]}) < len(before["commands"])
    return ["removed" if expected else "removed nothing", "joined" if joined else "",
            "app names repeat" if repeats and went["b01"] else "",
            "command names repeat" if repeats_cmd and removed_commands else "",
            "behind-count dropped" if any(x["item"] == "stray" for x in expected) else ""]
  finally:
    shutil.rmtree(work, ignore_errors=True)


def main():
  args, kitset, kitprune, env = command_line()
  scratch = tempfile.mkdtemp(prefix="kitset-diff-differential-")
  try:
    return run_cases(args, "diff", one_case, (kitset, kitprune, env), scratch, 0)
  finally:
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
  sys.exit(main())

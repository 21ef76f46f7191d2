"""Differential test of kitset plan, diff and dump --json against real kitprune runs.

For generated sets (the generator of differential.py) and lists of application names:
  - `kitset plan --json s NAME...` writes nothing (not beside the set, not in TMPDIR);
  - a real prompted kitprune run in place, answered with the names and an empty line, is
    what the plan said: its exit status, the removals seen in `kitset dump --json` before
    and after, whether the set was written, the index entries afterwards, the lines of its
    ambiguity report, the names it did not find or never asked for, and its failure lines;
  - `kitset diff` of the set before and after the run shows each removal, and a byte copy
    of the set under another base name shows no difference;
  - every JSON text that kitset gives is valid, and its texts are the record bytes (bytes
    above 127 as \\u00XX escapes).
Once per invocation: kitset --version, LF line ends, `build -` from a pipe, and output lost
on /dev/full (exit status 2 and a reason on standard error) or on a closed pipe (killed by
SIGPIPE, nothing on standard error).

  python3 tests/model/plan_differential.py --kitset build/kitset --kitprune build/kitprune \\
      --runs 300 --seed 1
"""

import argparse
import json
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import differential as gen  # noqa: E402
import kitprune_model as model  # noqa: E402

PROMPT = b" " + model.APPLICATION_PROMPT
WORKING = b"Working ...\r\n"
HEADING = b"Ambiguous expressions:"
EXTENSIONS = ["b01", "b02", "b03", "b04", "b05", "b06"]


class Mismatch(Exception):
  pass


def check(condition, what, *details):
  if not condition:
    raise Mismatch(what + "".join("\n  " + repr(d) for d in details))


def text(value):
  """A JSON text back to the bytes it stands for."""
  return value.encode("latin-1")


def run(argv, cwd, env, stdin=b""):
  proc = subprocess.run(argv, cwd=cwd, input=stdin, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, env=env, timeout=120)
  return proc.returncode, proc.stdout, proc.stderr


def place(directory, base, files):
  for ext, data in files.items():
    with open(os.path.join(directory, "%s.%s" % (base, ext)), "wb") as f:
      f.write(data)


def listing(directory):
  out = {}
  for name in sorted(os.listdir(directory)):
    with open(os.path.join(directory, name), "rb") as f:
      out[name] = f.read()
  return out


def crlf_lines(data):
  lines = data.split(b"\r\n")
  if lines and lines[-1] == b"":
    lines.pop()
  return lines


def lf_lines(data):
  lines = data.split(b"\n")
  if lines and lines[-1] == b"":
    lines.pop()
  return lines


def removed_indexes(before, after):
  """Positions of the items of `before` that `after` lacks, matched from the end (kitprune
  takes the first of equal records)."""
  out = []
  j = len(after)
  for i in range(len(before) - 1, -1, -1):
    if j > 0 and after[j - 1] == before[i]:
      j -= 1
    else:
      out.append(i)
  out.reverse()
  return out


def number_key(item, key):
  """A number field: its value, or (null and) its columns."""
  return (item[key], item.get(key + "_raw"))


def command_key(c):
  return (c["name"], c["variant"], number_key(c, "kind"), number_key(c, "app"), c["binding"],
          c["text"], c["rest"])


def expected_answers(stdout, names, run_ok, removed_count):
  """The names the run did not find and those it never asked for, read off its output:
  after each answer it lists the applications again."""
  parts = stdout.split(PROMPT)
  asked = len(parts) - 1
  first = parts[0]
  at = first.find(WORKING)
  first = first[at + len(WORKING):] if at >= 0 else first
  # The listing shown before each question (a removal can bring an application record
  # behind the run into it, so the number of lines may stay).
  listings = [first] + parts[1:]
  not_found, found = [], 0
  for i, name in enumerate(names):
    if i >= asked:
      break
    if i + 1 < asked:
      if listings[i + 1] != listings[i]:
        found += 1
      else:
        not_found.append(name)
    elif run_ok and removed_count <= found:
      not_found.append(name)
  return not_found, names[asked:]


def raw_records(data, length):
  return [data[k:k + length] for k in range(0, len(data) - length + 1, length)]


def removed_application(record, k):
  """The plan's object of an application record that went: its number decoded, or null and
  its columns."""
  status, value = model.decode_int(record[2:6])
  out = {"record": k}
  if status == 0:
    out["number"] = value
  else:
    out["number"] = None
    out["number_raw"] = record[2:6].rstrip(b" ").decode("latin-1")
  out["name"] = record[6:26].rstrip(b" ").decode("latin-1")
  return out


def json_or_fail(data, what):
  try:
    return json.loads(data)
  except ValueError as e:
    raise Mismatch("%s is no valid JSON: %s\n  %r" % (what, e, data))


def check_texts(dump, files):
  """The JSON texts are the record bytes: names and texts of the applications."""
  records = [files["b01"][k:k + 82] for k in range(0, len(files["b01"]) - 81, 82)]
  for a in dump["applications"]:
    record = records[a["record"] - 1]
    check(text(a["name"]) == record[6:26].rstrip(b" "), "app name differs from its bytes",
          a, record)
    check(text(a["text"]) == record[26:82].rstrip(b" "), "app text differs from its bytes",
          a, record)


def one_case(rng, kitset, kitprune, env, scratch):
  files, app_names = gen.gen_set(rng)
  names = [gen.answer_for_app(rng, app_names) for _ in range(rng.choice([0, 1, 1, 2, 3, 4]))]
  if names and rng.random() < 0.25:  # a name given twice
    names.insert(rng.randrange(len(names) + 1), rng.choice(names))
  if names and rng.random() < 0.05:  # an empty answer ends the questions early
    names.insert(rng.randrange(len(names)), b"")
  if rng.random() < 0.1:
    # Every application record by name, in file order: once the run before it is gone, a
    # record behind the application run joins it and goes too.
    b01 = files.get("b01", b"")
    names = [b01[k + 6:k + 26].strip(b" ") for k in range(0, len(b01) - 81, 82)
             if b01[k:k + 2] == b"#1"]
  names = [n for n in names if b"\n" not in n and b"\x1a" not in n]

  work = tempfile.mkdtemp(dir=scratch)
  try:
    here, there, copy, tmp = (os.path.join(work, d) for d in ("here", "there", "copy", "tmp"))
    for d in (here, there, copy, tmp):
      os.mkdir(d)
    place(here, "s", files)
    place(there, "s", files)
    place(copy, "t", files)
    plan_env = dict(env, TMPDIR=tmp)

    status, out, err = run([kitset, "dump", "--json", "s"], here, env)
    before = None
    if status == 0:
      check(err == b"", "dump wrote on standard error", err)
      before = json_or_fail(out, "dump --json")
      check_texts(before, files)
    else:
      check(status == 2 and err.startswith(b"kitset: ") and out == b"",
            "dump of an incomplete set", status, out, err)

    listed = listing(here)
    status, out, err = run([kitset, "plan", "--json", "s"] + names, here, plan_env)
    check(listing(here) == listed, "plan changed the directory of the set")
    check(os.listdir(tmp) == [], "plan left something in TMPDIR", os.listdir(tmp))
    check(err == b"", "plan wrote on standard error", err)
    check(out.endswith(b"}\n") and out.count(b"\n") == 1, "plan --json is not one line", out)
    plan = json_or_fail(out, "plan --json")
    text_status, text_out, _ = run([kitset, "plan", "s"] + names, here, plan_env)
    check(text_status == status, "plan and plan --json end differently", status, text_status)
    check(b"\r" not in text_out, "plan's own lines end in CR LF", text_out)

    stdin = b"".join(n + b"\n" for n in names) + b"\n"
    real_status, real_out, real_err = run([kitprune, "s", "s"], there, env, stdin)
    check(real_status in (0, 255), "kitprune ended with %d" % real_status)
    changed = listing(there) != listing(here)
    after = None
    if real_status == 0:
      status_a, out_a, _ = run([kitset, "dump", "--json", "s"], there, env)
      if status_a == 0:
        after = json_or_fail(out_a, "dump --json after the run")

    if real_status != 0:
      check(status == 2, "plan of a failing run does not end with 2", status, plan)
      check(not changed, "a failed run changed the set")
      asked = real_out.count(PROMPT)
      tail = real_out.rsplit(PROMPT, 1)[1] if asked else real_out.split(WORKING, 1)[-1]
      expected = crlf_lines(tail) + lf_lines(real_err)
      check([text(x) for x in plan["failure"]] == expected, "failure lines differ",
            plan["failure"], expected)
      check(plan["writes"] is False and plan["applications"] == [] and
            plan["commands"] == [], "a failing run removes nothing", plan)
    else:
      check(status == (0 if changed else 1), "plan status %d, run changed=%s" %
            (status, changed), plan, real_out)
      check(plan["writes"] == changed, "writes differs", plan["writes"], changed)
      check(plan["failure"] == [], "failure lines for a run that succeeds", plan["failure"])
      if before is not None and after is not None:
        def planned(item, keys):
          return {k: item[k] for k in keys if k in item}
        # Every application record that went, one behind the run that joined it included.
        with open(os.path.join(there, "s.b01"), "rb") as f:
          b01_after = f.read()
        apps = [removed_application(r, k)
                for k, r in ((i + 1, raw_records(files.get("b01", b""), 82)[i])
                             for i in removed_indexes(raw_records(files.get("b01", b""), 82),
                                                      raw_records(b01_after, 82)))
                if r.startswith(b"#1")]
        check(plan["applications"] == apps, "removed applications differ",
              plan["applications"], apps)
        commands = [planned(before["commands"][i],
                            ("record", "name", "kind", "kind_raw", "app", "app_raw"))
                    for i in removed_indexes([command_key(c) for c in before["commands"]],
                                             [command_key(c) for c in after["commands"]])]
        check(plan["commands"] == commands, "removed commands differ", plan["commands"],
              commands)
        # Records outside the application run and the record count that the run left out.
        with open(os.path.join(there, "s.b01"), "rb") as f:
          after_files = {"b01": f.read()}
        with open(os.path.join(there, "s.b02"), "rb") as f:
          after_files["b02"] = f.read()
        dropped = []
        for ext, length, first in (("b01", 82, 0), ("b02", 249, 1)):
          def records(data):
            return [data[k:k + length] for k in range(0, len(data) - length + 1, length)][first:]
          # A record behind the application run that went was an application that joined it.
          why = {x["record"]: x["why"] for x in before["strays"]
                 if x["file"] == ext and x["why"] != "behind-application-run"}
          for i in removed_indexes(records(files.get(ext, b"")), records(after_files[ext])):
            if i + 1 + first in why:
              dropped.append({"file": ext, "record": i + 1 + first, "why": why[i + 1 + first]})
        check(plan["dropped"] == dropped, "dropped records differ", plan["dropped"], dropped)
        check(plan["index_entries"] == len(after["index"]), "index entries differ",
              plan["index_entries"], len(after["index"]))
      elif before is not None and not changed:
        check(plan["index_entries"] == len(before["index"]), "index entries differ",
              plan["index_entries"], len(before["index"]))
      lines = crlf_lines(real_out.rsplit(PROMPT, 1)[-1])
      report = lines[lines.index(HEADING) + 1:] if HEADING in lines else []
      check([text(x) for x in plan["ambiguous_report"]] == report, "report lines differ",
            plan["ambiguous_report"], report)
    not_found, not_asked = expected_answers(real_out, names, real_status == 0,
                                            len(plan["applications"]))
    # Answers as given, trailing blanks included.
    check([text(x) for x in plan["not_found"]] == not_found, "names not found differ",
          plan["not_found"], not_found)
    check([text(x) for x in plan["not_asked"]] == not_asked,
          "names not asked differ", plan["not_asked"], not_asked)

    if before is not None and (after is not None or not changed):
      b = os.path.join(there, "s")
      status, out, err = run([kitset, "diff", os.path.join(here, "s"), b], work, env)
      lines = lf_lines(out)
      check(status == (1 if changed else 0) and err == b"", "diff status", status, err)
      # A record behind the run joins it when the run before it shrinks: where it went too
      # it shows as a stray that went; where it stays, as an application added (or a change,
      # paired with a removed application of its name).
      joined = sum(1 for x in lines
                   if x.startswith(b"- stray ") and b"why=behind-application-run" in x)
      removed = sum(1 for x in lines if x.startswith(b"- app "))
      changed_apps = sum(1 for x in lines if x.startswith(b"~ app "))
      check(removed <= len(plan["applications"]) <= removed + changed_apps + joined,
            "diff shows another number of removed applications", out, plan)
      check(sum(1 for x in lines if x.startswith(b"- cmd ")) == len(plan["commands"]),
            "diff shows another number of removed commands", out, plan)
      # An application record behind the run joins it when the run before it shrinks.
      check(sum(1 for x in lines if x.startswith(b"+ app ")) <= joined and
            not any(x.startswith(b"+ cmd ") for x in lines),
            "diff shows an added application or command", out)
      status, out, _ = run([kitset, "diff", "--json", os.path.join(here, "s"), b], work, env)
      d = json_or_fail(out, "diff --json")
      check(len(d["only_a"]) + len(d["only_b"]) + len(d["changed"]) + len(d["more"]) +
            len(d["ranges"]) == len(lines),
            "diff --json holds another number of differences", d, lines)
      check(all(set(c) == {"item", "a", "b"} for c in d["changed"]),
            "an item of changed has another shape", d["changed"])
      status, out, err = run([kitset, "diff", "here/s", "copy/t"], work, env)
      check((status, out, err) == (0, b"", b""), "a byte copy differs", status, out, err)
    return ["fails" if plan["failure"] else ("writes" if plan["writes"] else "writes nothing"),
            "not found" if plan["not_found"] else "", "not asked" if plan["not_asked"] else "",
            "report" if plan["ambiguous_report"] else "", "dropped" if plan["dropped"] else ""]
  finally:
    shutil.rmtree(work, ignore_errors=True)


def unix_checks(kitset, env, scratch):
  """--version, LF ends, build - from a pipe, lost output."""
  work = tempfile.mkdtemp(dir=scratch)
  try:
    description = b"app 7 EDITOR Text editor\ncmd EDIT 25 7\napp 8 OTHER\ncmd OTHER 25 8\n"
    status, out, err = run([kitset, "build", "-", "s"], work, env, description)
    check((status, out, err) == (0, b"", b""), "build - from a pipe", status, out, err)
    status, out, err = run([kitset, "build", "-", "t"], work, env, description + b"app 9 X\n")
    check(status == 0, "build - of a second set", status, err)
    status, out, err = run([kitset, "build", "-", "n"], work, env, b"b01 TITLE\napp 1 A\n")
    check(status == 0, "build - of a set with notes", status, err)
    status, out, _ = run([kitset, "--version"], work, env)
    check(status == 0 and out == b"kitset 1.0\n", "kitset --version", status, out)
    status, out, _ = run([kitset, "dump", "s"], work, env)
    check(status == 0 and b"\r" not in out and out.endswith(b"\n") and
          b"\napp record=1 number=7 name=\"EDITOR\" text=\"Text editor\" commands=1\n" in out,
          "dump's lines end in LF", out)
    # A write that the system refuses (a file size limit) while building: the record
    # layer's error line as a kitset message, status 2, no file left.
    def small_files():
      signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
      resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
    os.mkdir(os.path.join(work, "small"))
    proc = subprocess.run([kitset, "build", "-", "s"], cwd=os.path.join(work, "small"),
                          input=b"".join(b"b04 LOGIC%d\n" % i for i in range(100)),
                          capture_output=True, env=env, preexec_fn=small_files, timeout=60)
    check((proc.returncode, proc.stdout, proc.stderr) ==
          (2, b"", b"kitset: s.b04: File too large\n"
                   b"kitset: *ERR* IO-09 File too large: writing s.b04\n") and
          os.listdir(os.path.join(work, "small")) == [], "a refused write in build",
          proc.returncode, proc.stderr, os.listdir(os.path.join(work, "small")))
    tmp = os.path.join(work, "tmp")
    os.mkdir(tmp)
    verbs = [["dump", "s"], ["dump", "--json", "s"], ["plan", "s", "EDITOR"],
             ["plan", "--json", "s", "EDITOR"], ["diff", "s", "t"], ["--help"], ["--version"],
             ["check", "n"]]
    for words in verbs:
      with open("/dev/full", "wb") as full:
        proc = subprocess.run([kitset] + words, cwd=work, stdout=full, stderr=subprocess.PIPE,
                              env=dict(env, TMPDIR=tmp), timeout=60)
      check(proc.returncode == 2 and proc.stderr ==
            b"kitset: write error on standard output: No space left on device\n",
            "output lost on /dev/full: %r" % words, proc.returncode, proc.stderr)
      read_end, write_end = os.pipe()
      os.close(read_end)
      try:
        proc = subprocess.run([kitset] + words, cwd=work, stdout=write_end,
                              stderr=subprocess.PIPE, env=dict(env, TMPDIR=tmp), timeout=60)
      finally:
        os.close(write_end)
      # A reader that has gone ends kitset as it ends a filter: by SIGPIPE, quietly.
      check(proc.returncode == -signal.SIGPIPE and proc.stderr == b"",
            "output lost on a closed pipe: %r" % words, proc.returncode, proc.stderr)
      check(os.listdir(tmp) == [], "a plan with lost output left its copy", os.listdir(tmp))
  finally:
    shutil.rmtree(work, ignore_errors=True)


def run_cases(args, kind, one_case, programs, scratch, failures):
  """Runs the generated cases of one differential (at most 10 mismatches), tells how they
  went, and gives the exit status."""
  kitset, kitprune, env = programs
  tally = {}
  indexes = [args.case] if args.case is not None else range(args.runs)
  for index in indexes:
    rng = random.Random("%s %d:%d" % (kind, args.seed, index))
    try:
      for tag in one_case(rng, kitset, kitprune, env, scratch):
        tally[tag] = tally.get(tag, 0) + 1
    except Mismatch as e:
      failures += 1
      print("=== case %d (--seed %d --case %d): %s" % (index, args.seed, index, e))
      if failures >= 10:
        break
  print("%d cases, %d mismatches" % (len(indexes), failures))
  if args.stats:
    print(", ".join("%s: %d" % (k, v) for k, v in sorted(tally.items()) if k))
  return 1 if failures else 0


def command_line():
  """The words both differentials take; the programs' paths and a bare environment."""
  parser = argparse.ArgumentParser()
  parser.add_argument("--kitset", required=True)
  parser.add_argument("--kitprune", required=True)
  parser.add_argument("--runs", type=int, default=300)
  parser.add_argument("--seed", type=int, default=1)
  parser.add_argument("--case", type=int, help="run this case index only")
  parser.add_argument("--stats", action="store_true", help="count the paths the cases took")
  args = parser.parse_args()
  env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
  for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
    if name in os.environ:
      env[name] = os.environ[name]
  return args, os.path.abspath(args.kitset), os.path.abspath(args.kitprune), env


def main():
  args, kitset, kitprune, env = command_line()
  scratch = tempfile.mkdtemp(prefix="kitset-differential-")
  failures = 0
  try:
    try:
      unix_checks(kitset, env, scratch)
    except Mismatch as e:
      print("=== kitset as a Unix tool: %s" % e)
      failures += 1
    return run_cases(args, "plan", one_case, (kitset, kitprune, env), scratch, failures)
  finally:
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
  sys.exit(main())

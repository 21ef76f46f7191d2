"""Differential test of kitprune against the reference model kitprune_model.py.

Generates random file sets (valid and malformed) and random runs, runs the program in a
fresh temporary directory with standard input a pipe, and compares standard output, the
exit status and every file left in the directory with what the model expects.

  python3 tests/model/differential.py --program build/kitprune --runs 2000 --seed 1

Each mismatch is printed with a reproduction: the words, the input, the environment and
the files of the directory (records as Python byte literals). --case SEED:INDEX reruns one
case and prints it in full (--shrink makes it smaller first). Mismatches are made
smaller before they are printed: files, records and input lines are dropped while the
mismatch stays.
"""

import argparse
import os
import random
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kitprune_model as model  # noqa: E402

LENGTHS = model.SET_LENGTHS
ERROR_LINE = re.compile(rb"(\*ERR\* [A-Z]{2}-\d\d )[^\r\n]*")

APP_NAMES = [
    b"EDITOR", b"MAILER", b"PRINTER", b"EDIT", b"ED", b"MAIL", b"editor", b" EDITOR",
    b"\tEDITOR", b"EDIT\xe9", b"ABCDEFGHIJKLMNOPQRST", b"CALC", b"CALC ULATOR", b"X"
]
COMMAND_NAMES = [
    b"ABC", b"ABCD", b"ABCE", b"AB", b"A", b"MAIL", b"MAILSEND", b"PRINT", b"PRINTING",
    b"", b"abc", b"ABC\x7f", b"AB\xe9", b"A\tB", b"  ABC", b"ZZZ", b"MAILSENDALLNOW1",
    b"ED", b"EDIT", b"EDITOR", b"\xe9AB", b"Q\x01Q"
]
NUMBER_FIELDS = [b"    ", b"   0", b"12a ", b"  -3", b"+  5", b" 1 2", b"-   ", b"  +0"]
BAD_COUNTS = [b"abcd", b"    ", b"   0", b"  -1", b"12 a", b"+  2"]
OPTION_WORDS = [b"-v", b"--dry-run", b"-", b"--", b"--help", b"-h", b"--version", b"-qv3",
                b"-\x1b[2J\r", b"--" + b"x" * 60, b"-E" * 50]


def i4(value):
  return model.encode_int(value, 4)


def field(text, width):
  return model.pad(text, width)[:width]


# --- set generation ---------------------------------------------------------


def gen_apps(rng):
  count = rng.choice([0, 1, 1, 2, 3, 4, 5, 6])
  numbers = rng.sample(range(1, 40), count)
  apps = []
  for number in numbers:
    name = rng.choice(APP_NAMES)
    if rng.random() < 0.1:
      number_field = rng.choice(NUMBER_FIELDS)
    else:
      number_field = i4(number if rng.random() > 0.05 else -number)
    apps.append((number_field, name))
  if apps and rng.random() < 0.2:  # equal names
    apps.append((i4(rng.randrange(1, 40)), apps[0][1]))
  return apps


def app_record(number_field, name, rng):
  text = rng.choice([b"", b"Some text", b"Full-screen text editor", b"t\xe9xt\x7f",
                     b"x" * 56, b"tail  \t"])
  return b"#1" + field(number_field, 4) + field(name, 20) + field(text, 56)


def gen_b01(rng, apps):
  records = []
  if rng.random() < 0.7:
    records.append(field(b"TITLE of the set", 82))
  for number_field, name in apps:
    records.append(app_record(number_field, name, rng))
  if rng.random() < 0.2:
    records.append(field(b"other record", 82))
    if rng.random() < 0.5:
      records.append(app_record(i4(rng.randrange(1, 40)), rng.choice(APP_NAMES), rng))
  return records


def app_numbers(apps):
  numbers = []
  for number_field, _ in apps:
    status, value = model.decode_int(number_field)
    if status == 0:
      numbers.append(value)
  return numbers or [7]


def command_record(rng, numbers, name=None, variant=None, bad=0.02):
  if name is None:
    name = rng.choice(COMMAND_NAMES)
  if variant is None:
    variant = rng.choice([b" ", b" ", b"A", b"B", b"\xe9"])
  kind = rng.choice([25, 25, 26, 3, 1, 0])
  kind_field = i4(kind)
  app_field = i4(rng.choice(numbers + [0, 99]))
  if rng.random() < bad:
    kind_field = rng.choice([b"2a  ", b"-   "])
  if rng.random() < bad:
    app_field = rng.choice([b"x   ", b"+   "])
  middle = rng.choice([b"    ", b"abcd", b"  12"])
  tail = rng.choice([b"    ", b"wxyz"])
  text = rng.choice([b"", b"command text", b"\xff" * 80])
  rest = rng.choice([b"", b"rest of record", b"\x00\x01"])
  return (field(name, 15) + variant + field(text, 80) + kind_field + middle + app_field + tail +
          field(rest, 137))


def gen_b02(rng, apps, bad):
  numbers = app_numbers(apps)
  commands = [command_record(rng, numbers, bad=bad)
              for _ in range(rng.choice([0, 1, 2, 4, 6, 10]))]
  if commands and rng.random() < 0.3:  # same name, other variant, same binding group
    base = rng.choice(commands)
    commands.append(base[:15] + rng.choice(b"XYZ ").to_bytes(1, "big") + base[16:])
  if rng.random() < 0.05:
    commands = [command_record(rng, numbers, bad=bad / 100)
                for _ in range(rng.choice([900, 1500, 2990]))]
  elif rng.random() < 0.1:  # a dense index: few names, many equal ones and variants
    pool = rng.sample(COMMAND_NAMES, 4)
    commands = []
    for _ in range(rng.randrange(20, 300)):
      if commands and rng.random() < 0.3:
        base = rng.choice(commands)
        commands.append(base[:15] + rng.choice([b" ", b"A", b"B"]) + base[16:])
      else:
        commands.append(command_record(rng, numbers, name=rng.choice(pool),
                                       variant=rng.choice([b" ", b"A"]), bad=bad / 50))
  return commands


def gen_b03(rng, extra=0):
  menus = []
  for _ in range(rng.choice([0, 1, 2, 3, 5]) + extra):
    name = rng.choice(COMMAND_NAMES)
    variant = rng.choice([b" ", b" ", b"M"])
    menus.append(field(name, 15) + variant + field(b"menu text", 40))
  return menus


def header(count, length):
  return field(i4(count), length)


def gen_set(rng):
  """The six files of a set (ext -> bytes) and the application names in it."""
  apps = gen_apps(rng)
  b01 = gen_b01(rng, apps)
  malformed = rng.random() < 0.5  # else a well-formed set
  scale = 1.0 if malformed else 0.0
  commands = gen_b02(rng, apps, 0.02 * scale)
  extra_menus = 0
  if rng.random() < 0.06:
    extra_menus = max(0, rng.choice([2996, 2997, 2998, 2999, 3000]) - len(commands) -
                      rng.choice([0, 1, 2, 3]))
  menus = gen_b03(rng, extra_menus)
  b02_header = header(len(commands) + 1, 249)
  b03_header = header(len(menus) + 1, 56)
  roll = rng.random() / max(scale, 1e-9)
  if roll < 0.06:
    b02_header = field(rng.choice(BAD_COUNTS), 249)
  elif roll < 0.10:
    b02_header = header(len(commands) + 1 + rng.choice([1, 2, -1, -2]), 249)
  elif roll < 0.13:
    b02_header = field(i4(len(commands) + 1) + b"header rest", 249)
  roll = rng.random() / max(scale, 1e-9)
  if roll < 0.05:
    b03_header = field(rng.choice(BAD_COUNTS), 56)
  elif roll < 0.09:
    b03_header = header(len(menus) + 1 + rng.choice([1, -1]), 56)
  files = {
      "b01": b"".join(b01),
      "b02": b02_header + b"".join(commands),
      "b03": b03_header + b"".join(menus),
      "b04": b"".join(field(b"logic unit %d" % i, 32) for i in range(rng.randrange(0, 4))),
      "b05": b"".join(field(b"old index %d" % i, 24) for i in range(rng.randrange(0, 4))),
      "b06": b"".join(field(b"table %d" % i, 16) for i in range(rng.randrange(0, 4))),
  }
  if rng.random() < 0.15:  # records behind the count
    files["b02"] += field(b"BEHIND", 249)
  if not malformed:
    return files, [name for _, name in apps]
  if rng.random() < 0.2:
    ext = rng.choice(list(LENGTHS))
    files[ext] = files[ext][:max(0, len(files[ext]) - rng.randrange(1, LENGTHS[ext]))]
  if rng.random() < 0.1:
    files[rng.choice(list(LENGTHS))] = b""
  if rng.random() < 0.15:
    del files[rng.choice(list(LENGTHS))]
  return files, [name for _, name in apps]


# --- run generation ---------------------------------------------------------


def answer_for_app(rng, names):
  roll = rng.random()
  if names and roll < 0.55:
    name = rng.choice(names)
    variant = rng.random()
    if variant < 0.15:
      return b"   " + name.lstrip(b" ")
    if variant < 0.25:
      return name.lower()
    if variant < 0.3:
      return name + b"UVWXYZ"
    return name
  if roll < 0.75:
    return rng.choice([b"NOSUCH", b"EDITO", b"EDITORS", b"\tEDITOR", b"ED"])
  return rng.choice(APP_NAMES)


def base_variants(rng, base):
  if rng.random() < 0.04:
    return base + rng.choice([b"\xe9", b"\x7f"])
  if rng.random() < 0.04:
    return rng.choice([b".b01", b"x:" + base, b"dir\\" + base + b".b03", b"a.b.c"])
  return rng.choice([base, base, base + b".b01", base + b".b05", b" " + base,
                     b"  " + base + b".b02"])


def gen_case(rng):
  files = {}
  dirs = set()
  principal = rng.choices(
      [b"qv3", b"data", b"set.x", b"sub/qv3", b"L" * 40, b"M" * 76, b"./-qv3"],
      weights=[40, 10, 8, 8, 6, 2, 3])[0]
  if principal.startswith(b"sub/") or rng.random() < 0.2:
    dirs.add("sub")
  set_files, names = gen_set(rng)
  place = principal.split(b".")[0] if principal == b"set.x" else principal
  if principal == b"./-qv3":
    place = b"-qv3"
  if rng.random() < 0.05:
    place = b"other"
  for ext, data in set_files.items():
    files[(place + b"." + ext.encode()).decode("latin-1")] = data
  output = rng.choice([None, b"out", b"out", b"sub/out", b"nodir/out", b"out.b03"])
  if output is not None and rng.random() < 0.3:  # an older output set
    for ext, length in LENGTHS.items():
      if rng.random() < 0.8:
        key = output.split(b".")[0] + b"." + ext.encode()
        if key.startswith(b"nodir/"):
          continue
        if key.startswith(b"sub/"):
          dirs.add("sub")
        files[key.decode("latin-1")] = model.pad(b"OLD " + ext.encode(), length)
  if rng.random() < 0.03:  # a directory where a file of a set should be
    stem = rng.choice([place, b"out"]).decode("latin-1")
    target = "%s.b0%d" % (stem, rng.randrange(1, 7))
    files.pop(target, None)
    if "/" not in target:
      dirs.add(target)
  env = {}
  if rng.random() < 0.15:
    channel = rng.choice([40, 41, 50, 51])
    env[str(channel).encode()] = rng.choices(
        [b"scratch%d" % channel, b"nodir/s%d" % channel, b"sub/s%d" % channel],
        weights=[6, 1, 2])[0]
  if rng.random() < 0.05:
    files["FOR040"] = b"left over"
  mode = rng.choice(["none", "one", "two", "two", "three", "three", "four"])
  words = []
  lines = []
  p_text = base_variants(rng, principal) if len(principal) < 70 else principal
  if rng.random() < 0.03:
    p_text = rng.choice([b"P" * 79, b"P" * 80, b"P" * 120])
  if output is not None:
    o_text = base_variants(rng, output)
  else:  # the principal set again, as typed or written another way
    o_text = rng.choice([b"", p_text, base_variants(rng, principal)])
  if rng.random() < 0.02:
    o_text = b"O" * 80
  if mode == "none":
    lines.append(b"" if principal == b"qv3" and rng.random() < 0.5 else p_text)
    lines.append(o_text)
  elif mode == "one":
    words = [p_text]
    lines.append(o_text)
  else:
    words = [p_text, o_text]
  if mode in ("three", "four"):
    words.append(answer_for_app(rng, names) if rng.random() > 0.05 else b"")
    if mode == "four":  # several names, each removed in turn
      for _ in range(rng.choice([1, 1, 2, 3, 6])):
        roll = rng.random()
        if roll < 0.08:
          words.append(b"")
        elif roll < 0.12:
          words.append(rng.choice([b"E" * 79, b"E" * 80, b"E" * 100]))
        else:
          words.append(answer_for_app(rng, names))
  else:
    for _ in range(rng.choice([0, 1, 1, 2, 3, 4, 6])):
      lines.append(answer_for_app(rng, names))
    if rng.random() < 0.85:
      lines.append(b"")
  if rng.random() < 0.05:
    lines.insert(rng.randrange(len(lines) + 1),
                 rng.choice([b"A" * 1100, b"qv3" + b" " * 100 + b"x", b"ED\rITOR"]))
  ending = rng.choice([b"\n", b"\n", b"\r\n"])
  stdin = b"".join(line + ending for line in lines)
  if rng.random() < 0.05 and stdin:
    stdin = stdin[:-len(ending)]  # last line without its end
  if rng.random() < 0.03:
    stdin += b"\x1a" + b"AFTER\n"
  elif rng.random() < 0.03 and b"\n" in stdin:  # Ctrl-Z inside a line
    at = rng.choice([i for i, c in enumerate(stdin) if c == 10])
    stdin = stdin[:at] + b"\x1aJUNK" + stdin[at:]
  if rng.random() < 0.06:  # more than the 9 words the table keeps
    words = (words + [b"w%d" % k for k in range(12)])[:rng.choice([9, 10, 11, 14])]
  if rng.random() < 0.08:  # a word that looks like an option, anywhere
    word = rng.choice(OPTION_WORDS)
    at = rng.randrange(len(words) + 1)
    words = words[:at] + [word] + words[at + 1:]
    if words in ([b"--help"], [b"-h"]):
      words = [b"-v"]
  words = [w.replace(b"\x00", b"") for w in words]
  held = []
  if rng.random() < 0.06:  # another process holds a file of the output set
    candidates = [p for p in files if p.endswith((".b03", ".b01"))]
    if candidates:
      held.append(rng.choice(candidates))
  return {"files": files, "dirs": dirs, "words": words, "stdin": stdin, "env": env,
          "held": held}


# --- running the program ----------------------------------------------------


def place_files(root, case):
  for d in sorted(case["dirs"]):
    os.makedirs(os.path.join(root, d.encode("latin-1")), exist_ok=True)
  for path, data in case["files"].items():
    with open(os.path.join(root, path.encode("latin-1")), "wb") as f:
      f.write(data)


def collect_files(root):
  files = {}
  for top, dirnames, filenames in os.walk(root):
    for name in filenames:
      full = os.path.join(top, name)
      rel = os.path.relpath(full, root)
      with open(full, "rb") as f:
        files[rel.decode("latin-1")] = f.read()
  return files


def run_program(program, case):
  with tempfile.TemporaryDirectory(prefix="kpdiff") as root:
    root = root.encode()
    place_files(root, case)
    env = {b"PATH": os.environb.get(b"PATH", b"/usr/bin:/bin")}
    env.update(case["env"])
    holders = [open(os.path.join(root, path.encode("latin-1")), "rb")
               for path in case["held"]]
    try:
      proc = subprocess.run([program] + case["words"], cwd=root, input=case["stdin"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            timeout=60)
    finally:
      for holder in holders:
        holder.close()
    status = proc.returncode if proc.returncode >= 0 else 128 - proc.returncode
    return proc.stdout, status, collect_files(root), proc.stderr


def normalize(out):
  return ERROR_LINE.sub(lambda m: m.group(1), out)


# Kinds of endings counted by --stats, to see what the generated runs reach.
OUTCOMES = [
    ("in-use", rb"Someone is using"),
    ("removed-cmdline", rb"Removing application"),
    ("ambiguous", rb"Ambiguous expressions:"),
    ("too-many", rb"Too many elements"),
    ("aborted", rb"Program aborted"),
    ("missing", rb"Missing file"),
    ("cannot-open", rb"Cannot open file"),
    ("scratch", rb"Cannot open scratch file"),
    ("err07", rb"\*ERR\* IO-07"),
    ("err09", rb"\*ERR\* IO-09"),
    ("err23", rb"\*ERR\* IO-23"),
    ("err-other", rb"\*ERR\* (?!IO-0[79]|IO-23)"),
    ("too-long", rb"is too long"),
    ("option", rb"is an option"),
    ("too-many-words", rb"Too many command-line words"),
    ("several-names", rb"Removing application[^\r]*\r\nRemoving application"),
    ("failure-1", rb"\r\n1\r\n$"),
]

def differences(expected, actual):
  problems = []
  if normalize(expected[0]) != normalize(actual[0]):
    problems.append("stdout")
  if expected[1] != actual[1]:
    problems.append("status")
  if expected[2] != actual[2]:
    problems.append("files")
  # Standard error holds the notes the model expects, first and exactly, and after them
  # only reasons, one "kitprune: " line each, and those only after a failure.
  errors = actual[3] if len(actual) > 3 else b""
  notes = expected[3]
  if (not errors.startswith(notes) or (actual[1] == 0 and errors != notes) or
      any(not line.startswith(b"kitprune: ") for line in errors.splitlines())):
    problems.append("stderr")
  # Every failure says why: at least one reason after the notes.
  if actual[1] == 255 and errors.startswith(notes) and not errors[len(notes):].strip():
    problems.append("no-reason")
  return problems


def expect(case):
  return model.run_model(case["files"], case["dirs"], case["words"], case["stdin"],
                         case["env"], case["held"])


KEPT_END = ".kitprune-prev"


def generation_problems(before, kept):
  """What is wrong with the kept generations a run left (the files named .X.kitprune-prev):
  each kept file must be named by its set's description, with the size it gives, and hold the
  bytes that stood at its set's name before the run (the file the run replaced)."""
  problems = []
  named = set()
  for path, data in kept.items():
    head, name = os.path.split(path)
    stem = name[1:-len(KEPT_END)]
    if re.search(r"\.b0[1-6]$", stem):
      continue  # a kept file; its description names it
    lines = data.decode("latin-1").split("\n")
    if lines[:1] != ["kitprune generation 1"] or lines[-2:] != ["end", ""]:
      problems.append("generation: %s is not a whole description" % path)
      continue
    for line in lines:
      words = line.split(" ")
      if words[0] != "file" or len(words) != 10 or words[2] != "1":
        continue
      kept_path = os.path.join(head, "." + stem + "." + words[1] + KEPT_END)
      named.add(kept_path)
      old = before.get(os.path.join(head, stem + "." + words[1]))
      if kept_path not in kept or len(kept[kept_path]) != int(words[5]):
        problems.append("generation: %s is missing or of another size" % kept_path)
      elif old is not None and kept[kept_path] != old:
        problems.append("generation: %s is not the file the run replaced" % kept_path)
  for path in kept:
    if not path.endswith(".kitprune-prev") or path in named:
      continue
    if re.search(r"\.b0[1-6]" + re.escape(KEPT_END) + "$", path):
      problems.append("generation: %s is named by no description" % path)
  return problems


def compare(case, program):
  """The differences, the model's and the program's results. The kept generation (which the
  model does not make) is judged against the files before the run, then set apart."""
  expected = expect(case)
  actual = run_program(program, case)
  kept = {path: data for path, data in actual[2].items() if path.endswith(KEPT_END)}
  rest = {path: data for path, data in actual[2].items() if path not in kept}
  actual = (actual[0], actual[1], rest) + tuple(actual[3:])
  problems = differences(expected, actual) + generation_problems(case["files"], kept)
  return problems, expected, actual


# --- reporting --------------------------------------------------------------


def show_file(path, data):
  ext = path.rsplit(".", 1)[-1]
  length = LENGTHS.get(ext)
  lines = ["  %r: %d bytes" % (path, len(data))]
  if length and len(data) > 40 * length:
    lines.append("    (large: first 3 records) " + repr([data[i * length:(i + 1) * length]
                                                       for i in range(3)]))
    return lines
  step = length or 80
  for i in range(0, len(data), step):
    lines.append("    %r" % data[i:i + step])
  return lines


def describe_files(files):
  out = []
  for path in sorted(files):
    out.extend(show_file(path, files[path]))
  return out


def smaller_cases(case):
  """Cases one step smaller than case: a file, a record, an input line or a setting less."""
  files = case["files"]
  for path in sorted(files):
    yield dict(case, files={p: d for p, d in files.items() if p != path})
  for path in sorted(files):
    data = files[path]
    length = LENGTHS.get(path.rsplit(".", 1)[-1], 1)
    count = (len(data) + length - 1) // length
    if count > 8:  # halve large files first
      for keep in (count // 2, count - count // 4):
        yield dict(case, files=dict(files, **{path: data[:keep * length]}))
    for k in range(count - 1, -1, -1):
      smaller = data[:k * length] + data[(k + 1) * length:]
      yield dict(case, files=dict(files, **{path: smaller}))
  lines = case["stdin"].split(b"\n")
  for k in range(len(lines)):
    yield dict(case, stdin=b"\n".join(lines[:k] + lines[k + 1:]))
  if case["env"]:
    yield dict(case, env={})
  if case["held"]:
    yield dict(case, held=[])
  for k in range(3, len(case["words"])):
    yield dict(case, words=case["words"][:k] + case["words"][k + 1:])


def shrink(case, program, budget=300):
  """A smaller case that still shows a mismatch."""
  progress = True
  while progress and budget > 0:
    progress = False
    for smaller in smaller_cases(case):
      budget -= 1
      if budget <= 0:
        break
      smaller["held"] = [p for p in smaller["held"] if p in smaller["files"]]
      problems, _, _ = compare(smaller, program)
      if problems:
        case, progress = smaller, True
        break
  return case


def report(label, case, problems, expected, actual, full=False):
  print("=== MISMATCH %s: %s" % (label, ", ".join(problems)))
  print("words: %r" % case["words"])
  print("stdin: %r" % case["stdin"])
  print("env: %r  dirs: %r  held open: %r" % (case["env"], sorted(case["dirs"]), case["held"]))
  print("files before:")
  print("\n".join(describe_files(case["files"])))
  print("expected status %d, actual %d" % (expected[1], actual[1]))
  if "stdout" in problems or full:
    print("expected stdout: %r" % expected[0])
    print("actual stdout:   %r" % actual[0])
  if expected[3] or "stderr" in problems:
    print("expected notes:  %r" % expected[3])
  if len(actual) > 3 and actual[3]:
    print("actual stderr:   %r" % actual[3])
  if "files" in problems or full:
    for path in sorted(set(expected[2]) | set(actual[2])):
      e, a = expected[2].get(path), actual[2].get(path)
      if e != a:
        print("file %r differs:" % path)
        print("  expected: %s" % ("absent" if e is None else "\n".join(show_file(path, e))))
        print("  actual:   %s" % ("absent" if a is None else "\n".join(show_file(path, a))))
  sys.stdout.flush()


def main():
  parser = argparse.ArgumentParser()
  parser.add_argument("--program", required=True)
  parser.add_argument("--runs", type=int, default=1000)
  parser.add_argument("--seed", type=int, default=1)
  parser.add_argument("--case", help="SEED:INDEX, rerun one case and show it in full")
  parser.add_argument("--max-reports", type=int, default=20)
  parser.add_argument("--no-shrink", action="store_true",
                      help="report mismatches as generated, without making them smaller")
  parser.add_argument("--shrink", action="store_true", help="with --case: shrink it first")
  parser.add_argument("--stats", action="store_true", help="count the kinds of endings")
  args = parser.parse_args()
  model.self_check()
  program = os.path.abspath(args.program).encode()
  if args.case:
    seed, index = (int(x) for x in args.case.split(":"))
    rng = random.Random("%d:%d" % (seed, index))
    case = gen_case(rng)
    problems, expected, actual = compare(case, program)
    if problems and args.shrink:
      case = shrink(case, program)
      problems, expected, actual = compare(case, program)
    report("%d:%d" % (seed, index), case, problems or ["none"], expected, actual, full=True)
    return 1 if problems else 0
  mismatches = 0
  tally = {}
  for index in range(args.runs):
    rng = random.Random("%d:%d" % (args.seed, index))
    case = gen_case(rng)
    problems, expected, actual = compare(case, program)
    for label, pattern in OUTCOMES:
      if re.search(pattern, actual[0]):
        tally[label] = tally.get(label, 0) + 1
    if problems:
      mismatches += 1
      if mismatches <= args.max_reports:
        if not args.no_shrink:
          case = shrink(case, program)
          problems, expected, actual = compare(case, program)
        report("%d:%d%s" % (args.seed, index, "" if args.no_shrink else " (shrunk)"), case,
               problems, expected, actual)
  if args.stats:
    print("outcomes: %r" % sorted(tally.items()))
  print("runs %d seed %d mismatches %d" % (args.runs, args.seed, mismatches))
  return 1 if mismatches else 0


if __name__ == "__main__":
  sys.exit(main())

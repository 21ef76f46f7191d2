"""kitset diff against a reference of the rules in kitset(1) that choose among shortest edits.

The reference is written from the manual's words (its rules 1 to 6 of diff), not from the
code: for pairs of small sets of applications over few names, numbers and texts (so that
many shortest edits tie), `kitset diff a b` must show exactly the lines that the rules give.
Most sets hold under 64 applications, so that a window holds the rest of a set (rule 2
takes the whole edit); one pair in four up to 200, for the windows that cut the edit. Their
numbers are written one way, so records alike in value are alike in every byte.

  python3 tests/model/diff_rules_reference.py --kitset build/kitset --runs 2000 --seed 1
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile


def edit(x, y):
  """Rule 3: the steps ('keep', 'drop', 'add') of the edit of x into y."""
  head = 0
  while head < len(x) and head < len(y) and x[head] == y[head]:
    head += 1
  tail = 0
  while (tail < len(x) - head and tail < len(y) - head and
         x[len(x) - 1 - tail] == y[len(y) - 1 - tail]):
    tail += 1
  xs, ys = x[head:len(x) - tail], y[head:len(y) - tail]
  middle = []
  if not xs or not ys:
    middle = ["drop"] * len(xs) + ["add"] * len(ys)
  else:
    split = find_split(xs, ys)
    if split is None or sum(split) in (0, len(xs) + len(ys)):
      middle = ["drop"] * len(xs) + ["add"] * len(ys)
    else:
      sx, sy = split
      middle = edit(xs[:sx], ys[:sy]) + edit(xs[sx:], ys[sy:])
  return ["keep"] * head + middle + ["keep"] * tail


def find_split(x, y):
  """Rule 3's search for the split, from the start and from the end in turn."""
  n, m = len(x), len(y)
  big_d = (n + m + 1) // 2
  delta = n - m
  odd = delta % 2 != 0
  forward, backward = {1: 0}, {1: 0}
  # Diagonals that ran out of x or y, at each end of the range, from the start and the end.
  f_start = f_end = b_start = b_end = 0
  for d in range(big_d):
    for k in range(-d + f_start, d - f_end + 1, 2):
      if k == -d or (k != d and forward.get(k - 1, -1) < forward.get(k + 1, -1)):
        px = forward.get(k + 1, -1)
      else:
        px = forward.get(k - 1, -1) + 1
      py = px - k
      while px < n and py < m and x[px] == y[py]:
        px += 1
        py += 1
      forward[k] = px
      if px > n:
        f_end += 2
      elif py > m:
        f_start += 2
      elif odd and (delta - k) in backward and px >= n - backward[delta - k]:
        return px, py
    for k in range(-d + b_start, d - b_end + 1, 2):
      if k == -d or (k != d and backward.get(k - 1, -1) < backward.get(k + 1, -1)):
        px = backward.get(k + 1, -1)
      else:
        px = backward.get(k - 1, -1) + 1
      py = px - k
      while px < n and py < m and x[n - px - 1] == y[m - py - 1]:
        px += 1
        py += 1
      backward[k] = px
      if px > n:
        b_end += 2
      elif py > m:
        b_start += 2
      elif not odd and (delta - k) in forward:
        fx = forward[delta - k]
        if fx >= n - px:
          return fx, fx - (delta - k)
  return None


def window_steps(a, b, i, j):
  """Rule 2 where the next items differ: the steps taken, or None where even 4096 give
  no aligned pair."""
  w = 64
  while True:
    na, nb = min(w, len(a) - i), min(w, len(b) - j)
    steps = edit(a[i:i + na], b[j:j + nb])
    if len(a) - i < w or len(b) - j < w:
      return steps
    taken, x, y = 0, 0, 0
    for s, step in enumerate(steps):
      x += step != "add"
      y += step != "drop"
      if x + w // 4 > na or y + w // 4 > nb:
        break
      if step == "keep":
        taken = s + 1
    if taken:
      return steps[:taken]
    if w == 4096:
      return None
    w = min(w * 2, 4096)


def aligned_steps(a, b):
  """Rules 1 and 2: alike heads aligned one after the other, windows where they differ."""
  i = j = 0
  steps = []
  while i < len(a) or j < len(b):
    if i < len(a) and j < len(b) and a[i] == b[j]:
      steps.append("keep")
      i += 1
      j += 1
      continue
    if i == len(a) or j == len(b):
      taken = ["drop"] * (len(a) - i) + ["add"] * (len(b) - j)
    else:
      taken = window_steps(a, b, i, j)
    steps += taken
    i += sum(1 for s in taken if s != "add")
    j += sum(1 for s in taken if s != "drop")
  return steps


def expected_lines(a, b):
  """Rules 1, 2, 4, 5 and 6 for applications (name, number, text), records from 1."""
  steps = aligned_steps(a, b)
  left_a, left_b = [], []  # [record, item, gap, taken]
  gap, in_gap, i, j = 0, False, 0, 0
  last = row_first = None  # rule 6: the last record kept, the first of its row
  for s in steps:
    if s == "keep":
      in_gap = False
      r = i + 1
      if not (last is not None and r == last + 1 and a[r - 1] == a[last - 1]):
        row_first = r
      last = r
      i += 1
      j += 1
      continue
    if not in_gap:
      gap += 1
      in_gap = True
    if s == "drop":
      r = shown = i + 1
      if last is not None and r == last + 1 and a[r - 1] == a[last - 1]:
        shown, row_first, last = row_first, row_first + 1, r
      else:
        last = None
      left_a.append([shown, a[i], gap, False])
      i += 1
    else:
      left_b.append([j + 1, b[j], gap, False])
      j += 1
  # Rule 4: moves.
  for lb in left_b:
    for la in left_a:
      if not la[3] and la[1] == lb[1]:
        la[3] = lb[3] = True
        break
  # Rule 5: changes within a gap, by key (the name).
  changes = []
  for lb in left_b:
    if lb[3]:
      continue
    for la in left_a:
      if not la[3] and la[2] == lb[2] and la[1][0] == lb[1][0]:
        la[3] = lb[3] = True
        changes.append((la[1], lb[1]))
        break

  def shown(sign, record, item):
    name, number, text = item
    return '%s app record=%d name="%s" number=%d text="%s"' % (sign, record, name, number, text)

  lines = [shown("-", r, item) for r, item, _, taken in left_a if not taken]
  lines += [shown("+", r, item) for r, item, _, taken in left_b if not taken]
  for x, y in changes:
    line = '~ app name="%s"' % x[0]
    if x[1] != y[1]:
      line += " number=%d->%d" % (x[1], y[1])
    if x[2] != y[2]:
      line += ' text="%s"->"%s"' % (x[2], y[2])
    lines.append(line)
  return lines


def description(items):
  return "".join("app %d %s %s\n" % (number, name, text) for name, number, text in items)


def random_items(rng, most=12):
  names, numbers, texts = ["A", "B", "C"][:rng.randint(1, 3)], [1, 2][:rng.randint(1, 2)], ["x", "y"]
  return [(rng.choice(names), rng.choice(numbers), rng.choice(texts))
          for _ in range(rng.randint(0, most))]


def main():
  parser = argparse.ArgumentParser()
  parser.add_argument("--kitset", required=True)
  parser.add_argument("--runs", type=int, default=2000)
  parser.add_argument("--seed", type=int, default=1)
  args = parser.parse_args()
  args.kitset = os.path.abspath(args.kitset)
  rng = random.Random(args.seed)
  work = tempfile.mkdtemp()
  mismatches = 0
  try:
    for case in range(args.runs):
      # One case in four long enough for the windows of rule 2 to cut the edit.
      most = 12 if case % 4 else 200
      a = random_items(rng, most)
      if rng.random() < 0.5:
        b = random_items(rng, most)
      else:  # b made from a by a few edits, as after a removal
        b = list(a)
        for _ in range(rng.randint(0, 3)):
          at = rng.randrange(len(b) + 1)
          if b and at < len(b) and rng.random() < 0.6:
            del b[at]
          else:
            b.insert(at, (rng.choice("ABC"), rng.choice([1, 2]), rng.choice("xy")))
      for base, items in (("a", a), ("b", b)):
        subprocess.run([args.kitset, "build", "-", base, "--force"], cwd=work, check=True,
                       input=description(items).encode())
      out = subprocess.run([args.kitset, "diff", "a", "b"], cwd=work, stdout=subprocess.PIPE,
                           check=False).stdout.decode()
      got = out.splitlines()
      want = expected_lines(a, b)
      if got != want:
        mismatches += 1
        if mismatches <= 5:
          print("=== case %d: a=%r b=%r\n  kitset: %r\n  rules:  %r" % (case, a, b, got, want))
  finally:
    shutil.rmtree(work, ignore_errors=True)
  print("%d cases, %d mismatches" % (args.runs, mismatches))
  return 1 if mismatches else 0


if __name__ == "__main__":
  sys.exit(main())

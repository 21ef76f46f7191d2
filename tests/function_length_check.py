#!/usr/bin/env python3
"""The long functions of src/ and tools/.

A function here is a body opened at namespace or class level after a parameter list: a free
function, a member function, a test body. Its length is the count of lines from its opening
brace to its closing one, lambdas and blocks inside it included. Comments, string and
character literals and preprocessor lines are blanked first, so that no brace in them
counts. Prints each function over the limit (file:line, length, the start of its head);
exits 1 when there is one.

Usage: function_length_check.py ROOT [--limit N] [--list] [--known FILE:NAME ...]
  --list   prints every function with its length, longest first, and exits 0.
  --known  a long function that is another change's to split (FILE relative to ROOT, NAME a
           piece of its head): printed, but no failure; one that is short now is said too.
"""
import os
import re
import sys

FOLDERS = ("src", "tools")
DEFAULT_LIMIT = 60


def blank(text):
    """The text with comments, literals and preprocessor lines made spaces (newlines kept)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            j = i
            while j < n and text[j] != "\n":
                j = j + 2 if text[j] == "\\" and j + 1 < n else j + 1
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
            continue
        if c in " \t":
            out.append(c)
            i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif c == "R" and text.startswith('"', i + 1) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
        elif c in "\"'":
            if c == "'" and i and text[i - 1].isalnum():  # a digit separator: 1'000
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j += 1
        else:
            out.append(c)
            i += 1
            continue
        out.append(re.sub(r"[^\n]", " ", text[i:j]))
        i = j
    return "".join(out)


def functions(path):
    """(line, length, head) of each function of the file."""
    with open(path, encoding="utf-8") as f:
        text = blank(f.read())
    found = []
    stack = []  # per open brace: (kind, line, head); kind is "scope", "function" or "other"
    head_start = 0
    for i, c in enumerate(text):
        if c == ";":
            if not stack or stack[-1][0] == "scope":
                head_start = i + 1
        elif c == "{":
            line = text.count("\n", 0, i) + 1
            inside = any(kind != "scope" for kind, _, _ in stack)
            head = " ".join(text[head_start:i].split())
            head = re.sub(r"^(public|private|protected)\s*:\s*", "", head)
            if inside:
                kind = "other"
            elif re.match(r"^(template\s*<.*>\s*)?(namespace|class|struct|union|enum|extern)\b", head) \
                    or re.match(r"^(inline\s+)?namespace\b", head) or head == "extern":
                kind = "scope"
            elif "(" in head and head.count("(") == head.count(")") and "=" not in head.split("(")[0]:
                kind = "function"
            elif head == "" and found and found[-1][3] == "braced-init":
                kind = "function"  # the body after a constructor's braced member initializer
            else:
                kind = "other"
            stack.append((kind, line, head))
        elif c == "}":
            if not stack:
                continue
            kind, line, head = stack.pop()
            end = text.count("\n", 0, i) + 1
            if kind == "function":
                # A braced member initializer of a constructor (x_{1}) closes at once and
                # the constructor's body follows with no head of its own.
                tag = "braced-init" if end == line and re.search(r"\w$", head) and ":" in head else ""
                found.append((line, end - line + 1, head[:70], tag))
            if not stack or stack[-1][0] == "scope":
                head_start = i + 1
    return [(line, length, head) for line, length, head, tag in found if tag != "braced-init"]


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    root = args[0]
    limit = DEFAULT_LIMIT
    if "--limit" in args:
        limit = int(args[args.index("--limit") + 1])
    every = []
    for folder in FOLDERS:
        for directory, _, names in sorted(os.walk(os.path.join(root, folder))):
            for name in sorted(names):
                if not name.endswith((".cc", ".h")):
                    continue
                path = os.path.join(directory, name)
                for line, length, head in functions(path):
                    every.append((length, os.path.relpath(path, root), line, head))
    every.sort(key=lambda f: (-f[0], f[1], f[2]))
    if "--list" in args:
        for length, path, line, head in every:
            print(f"{length:4} {path}:{line} {head}")
            sys.stdout.flush()
        return 0
    known = [args[i + 1].split(":", 1) for i, a in enumerate(args) if a == "--known"]

    def is_known(path, head):
        return any(path == k_path and k_name in head for k_path, k_name in known)

    long = []
    for length, path, line, head in every:
        if length <= limit:
            continue
        if is_known(path, head):
            print(f"{path}:{line}: {length} lines, known and left to its own change: {head}")
            continue
        long.append(path)
        print(f"{path}:{line}: {length} lines (more than {limit}): {head}")
    for k_path, k_name in known:
        if not any(p == k_path and k_name in h and n > limit for n, p, _, h in every):
            print(f"{k_path}: {k_name} is no longer over {limit} lines: drop it from --known")
    if not every:
        print("no functions found: the check cannot see the sources")
        return 1
    return 1 if long else 0


if __name__ == "__main__":
    sys.exit(main())

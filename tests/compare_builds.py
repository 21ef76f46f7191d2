#!/usr/bin/env python3
"""Two builds of kitprune and kitset side by side on a table of runs.

    tests/compare_builds.py OLD_BUILD NEW_BUILD [--trace] [--only NAME]

Each build directory holds `kitprune`, `kitset` and `demo/` (the target `demo` makes them).
Every case starts from a fresh copy of the demo set in a directory of its own, runs the same
command line with the same standard input under both builds, and compares what each left:
standard output, standard error, the exit status and every file of the directory (names,
bytes and modes; the mtimes of files are not compared). With --trace it also compares the
system calls (strace -f), each call's name and the names of the files it was given, with
descriptors, addresses, sizes read and pids left out. Prints one line per case and the
first difference of each; exits 1 where any case differs.
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

# name, program, arguments, standard input, a preparation in the directory before the run
CASES = [
    ("in place, prompted", "kitprune", [], "\n\nEDITOR\n\n", None),
    ("in place, two names", "kitprune", ["qv3", "qv3", "EDITOR", "MAIL"], "", None),
    ("new base", "kitprune", ["qv3", "out", "EDITOR"], "", None),
    ("new base over an older one", "kitprune", ["qv3", "out", "MAIL"], "", "out"),
    ("a second run in place", "kitprune", ["qv3", "qv3", "MAIL"], "", "inplace"),
    ("no such application", "kitprune", ["qv3", "qv3", "NOSUCH"], "", None),
    ("aborted at the prompt", "kitprune", [], "\n\n\x04\n", None),
    ("end of input", "kitprune", [], "\n", None),
    ("missing .b03", "kitprune", ["qv3", "out", "EDITOR"], "", "rm qv3.b03"),
    ("read-only output", "kitprune", ["qv3", "out", "EDITOR"], "", "ro out"),
    ("no principal set", "kitprune", ["none", "out", "EDITOR"], "", None),
    ("usage", "kitprune", ["--help"], "", None),
    ("kitset check", "kitset", ["check", "qv3"], "", None),
    ("kitset show", "kitset", ["show", "qv3"], "", "inplace"),
    ("kitset plan", "kitset", ["plan", "qv3", "EDITOR", "NOSUCH"], "", None),
    ("kitset diff", "kitset", ["diff", "qv3", "out"], "", "out"),
    ("kitset undo", "kitset", ["undo", "qv3"], "", "inplace"),
    ("kitset undo with nothing kept", "kitset", ["undo", "qv3"], "", None),
    ("kitset dump", "kitset", ["dump", "qv3.b01"], "", None),
]


def prepare(build, directory, how):
    shutil.copytree(os.path.join(build, "demo"), directory)
    for name in os.listdir(directory):
        if not name.startswith("qv3.b0"):
            os.remove(os.path.join(directory, name))
    if how is None:
        return
    kitprune = os.path.join(build, "kitprune")
    if how == "out":
        subprocess.run([kitprune, "qv3", "out", "EDITOR"], cwd=directory, stdin=subprocess.DEVNULL,
                       capture_output=True, check=True)
    elif how == "inplace":
        subprocess.run([kitprune, "qv3", "qv3", "EDITOR"], cwd=directory,
                       stdin=subprocess.DEVNULL, capture_output=True, check=True)
    elif how.startswith("rm "):
        os.remove(os.path.join(directory, how[3:]))
    elif how == "ro out":
        for ext in range(1, 7):
            path = os.path.join(directory, f"out.b0{ext}")
            shutil.copy(os.path.join(directory, f"qv3.b0{ext}"), path)
            os.chmod(path, 0o444)


def files_of(directory):
    found = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        st = os.lstat(path)
        if stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                data = f.read()
            if name.endswith("kitprune-prev"):
                # A generation's description names inodes and a time, which no two runs share.
                data = re.sub(rb"\b\d{6,}\b", b"N", data)
            found[name] = (stat.S_IMODE(st.st_mode), data)
        else:
            found[name] = (stat.S_IFMT(st.st_mode), b"")
    return found


CALL = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\((.*)")
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')
PRIVATE = re.compile(r"(/tmp/[\w.-]+-)[A-Za-z0-9]{6}\b")


def trace_of(path, directory, build):
    """Each call's name and the quoted texts it was given that look like file names."""
    calls = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            # getrandom comes and goes with the random names of private directories.
            if not m or m.group(1) in ("exit_group", "resumed", "getrandom"):
                continue
            name = m.group(1)
            if name in ("read", "write", "pread64", "pwrite64"):
                calls.append(name)  # the bytes are compared as output and files
                continue
            names = [q.replace(directory, "DIR").replace(build, "BUILD") for q in QUOTED.findall(m.group(2))
                     if "/" in q or "." in q or q == directory]
            names = [PRIVATE.sub(r"\1XXXXXX", n) for n in names]
            calls.append(name + " " + " ".join(names))
    return calls


def run_case(build, directory, program, args, stdin, trace_file):
    command = [os.path.join(build, program)] + args
    if trace_file:
        command = ["strace", "-f", "-qq", "-s", "256", "-o", trace_file] + command
    result = subprocess.run(command, cwd=directory, input=stdin.encode(), capture_output=True,
                            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C"})
    return result.returncode, result.stdout, result.stderr


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"at {i}: {x!r} / {y!r}"
    return f"lengths {len(a)} / {len(b)}"


def compare_case(old, new, case, trace, scratch):
    name, program, args, stdin, how = case
    seen = []
    for build in (old, new):
        directory = os.path.join(scratch, f"{len(seen)}-{re.sub(r'[^a-z0-9]+', '-', name)}")
        prepare(build, directory, how)
        trace_file = os.path.join(scratch, f"trace-{len(seen)}") if trace else None
        status, out, err = run_case(build, directory, program, args, stdin, trace_file)
        err = err.replace(directory.encode(), b"DIR")
        calls = trace_of(trace_file, directory, build) if trace else []
        seen.append((status, out, err, files_of(directory), calls))
    differences = []
    for label, index in (("status", 0), ("stdout", 1), ("stderr", 2), ("files", 3)):
        if seen[0][index] != seen[1][index]:
            a, b = seen[0][index], seen[1][index]
            if label == "files":
                a, b = sorted(a.items()), sorted(b.items())
            differences.append(f"{label} differs {first_difference(a, b) if index else (a, b)}")
    if trace and seen[0][4] != seen[1][4]:
        differences.append("system calls differ " + first_difference(seen[0][4], seen[1][4]) +
                           f" ({len(seen[0][4])} / {len(seen[1][4])} calls)")
    return differences


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) < 2:
        print(__doc__)
        return 2
    old, new = (os.path.abspath(a) for a in args[:2])
    trace = "--trace" in sys.argv
    only = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else None
    failed = 0
    with tempfile.TemporaryDirectory(prefix="compare-builds-") as scratch:
        for case in CASES:
            if only and only not in case[0]:
                continue
            case_dir = tempfile.mkdtemp(dir=scratch)
            differences = compare_case(old, new, case, trace, case_dir)
            print(("differs  " if differences else "same     ") + case[0])
            for d in differences:
                print("    " + d[:600])
            failed += bool(differences)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The layers of src/ as the includes show them.

Each folder of src/ is a layer; a file may include its own folder and the folders below it,
never one above it or a peer beside it (transaction, applications and expressions stand side by side).
The tools (kitset) stand on top of all. Only tests include tests/support/. Also no two
files include each other, through any chain. Given a build directory (--libraries DIR),
it also holds each layer's library to its link line in CMakeLists.txt: every symbol of
kitprune that a library uses is its own or one of a library it links. Prints what it finds;
exits 1 on any finding.
"""
import os
import re
import subprocess
import sys

# Lowest first; folders of one rank are peers and may not include one another.
LAYERS = {
    "base": 0,
    "platform": 1,
    "console": 2,
    "records": 3,
    "transaction": 4,
    "applications": 4,
    "expressions": 4,
    "run": 5,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def link_findings(root, build):
    """Symbols of kitprune a layer's library uses that neither it nor its link line defines."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        block = re.search(r"set\(KITPRUNE_LAYERS\s+(.*?)\)", f.read(), re.S).group(1)
    lines = [line.split() for line in re.findall(r'"([^"]+)"', block)]
    defined, used = {}, {}
    for layer, *_ in lines:
        nm = subprocess.run(["nm", "--format=posix", os.path.join(build, f"libkitprune_{layer}.a")],
                            capture_output=True, text=True, check=True).stdout
        defined[layer], used[layer] = set(), set()
        for entry in nm.splitlines():
            fields = entry.split()
            if len(fields) < 2 or "8kitprune" not in fields[0]:
                continue
            (used if fields[1] == "U" else defined)[layer].add(fields[0])
    findings = []
    for layer, *below in lines:
        known = set(defined[layer]).union(*(defined[b] for b in below))
        for symbol in sorted(used[layer] - known):
            name = subprocess.run(["c++filt", symbol], capture_output=True, text=True).stdout.strip()
            findings.append(f"libkitprune_{layer}.a: uses {name or symbol}, outside its link line")
    return findings


def main():
    args = sys.argv[1:]
    build = None
    if "--libraries" in args:
        at = args.index("--libraries")
        build = args[at + 1]
        del args[at:at + 2]
    root = args[0] if args else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.join(root, "src")
    findings = []
    graph = {}
    for folder in sorted(os.listdir(src)):
        if not os.path.isdir(os.path.join(src, folder)):
            continue
        if folder not in LAYERS:
            findings.append(f"src/{folder}: a folder that is no layer")
            continue
        for name in sorted(os.listdir(os.path.join(src, folder))):
            if not name.endswith((".h", ".cc")):
                continue
            path = f"{folder}/{name}"
            with open(os.path.join(src, path), encoding="utf-8") as f:
                included = INCLUDE.findall(f.read())
            graph[path] = [i for i in included if i.split("/")[0] in LAYERS]
            test = name.endswith("_test.cc")
            for target in included:
                top = target.split("/")[0]
                if top == "support" and not test:
                    findings.append(f"src/{path}: includes the test support {target}")
                if top not in LAYERS or top == folder:
                    continue
                if LAYERS[top] >= LAYERS[folder]:
                    findings.append(f"src/{path}: includes {target}, a layer above or beside")
    # Circles of files, through any chain of includes.
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in graph.get(node, []):
            if state.get(nxt) == "open":
                findings.append("include circle: " + " -> ".join(trail[trail.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    if build is not None:
        findings += link_findings(root, build)
    for line in findings:
        print(line)
    print(f"{len(graph)} files of src/ looked at, {len(findings)} findings")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())

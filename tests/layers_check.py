#!/usr/bin/env python3
"""The layers of src/ and tools/ as the includes show them.

Each folder of src/ is a layer; a file may include its own folder and the folders below it,
never one above it or a peer beside it (transaction, applications and expressions stand side by side).
The tools (kitset) stand on top of all, in layers of their own: each folder of tools/ includes
its own folder and the folders below it among TOOLS_LAYERS, and of src/ only the public
headers in TOOLS_PUBLIC_HEADERS (never a layer's inside). tools/tests/ holds the tests that
run the built kitset: they may include any folder of tools/. No file of tools/ is over
TOOLS_FILE_LINES lines. Only tests include tests/support/. Also no two files include each
other, through any chain. Given a build directory (--libraries DIR),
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
# The layers of tools/, lowest first; folders of one rank are peers.
TOOLS_LAYERS = {
    "output": 0,
    "stand_ins": 0,
    "reading": 1,
    "check": 2,
    "diff": 2,
    "plan": 2,
    "verbs": 3,
    "entry": 4,
}
# Beside the layers: the tests that run the built kitset, which may include any of them.
TOOLS_TESTS = "tests"
# The headers of src/ that tools/ may include: each layer's public entry points. Every other
# header of src/ is the inside of its layer.
TOOLS_PUBLIC_HEADERS = {
    "base/text.h",
    "platform/platform.h",
    "platform/failure.h",
    "platform/owned_fd.h",
    "platform/forwarding_platform.h",
    "platform/memory_console.h",
    "console/console.h",
    "records/record_file.h",
    "records/fields.h",
    "records/set_names.h",
    "transaction/transaction.h",
    "transaction/generation.h",
    "applications/application_records.h",
    "applications/command_records.h",
    "expressions/ambiguity.h",
    "expressions/index_file.h",
    "expressions/index_sort.h",
    "expressions/index_stage.h",
    "run/arguments.h",
    "run/command_line.h",
    "run/end_of_work.h",
    "run/output_commit.h",
    "run/process_state.h",
    "run/run_context.h",
    "run/run_program.h",
}
# The longest file of tools/, in lines.
TOOLS_FILE_LINES = 450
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


def tools_findings(root, graph):
    """What the files of tools/ include and how long they are; adds their includes to graph."""
    tools = os.path.join(root, "tools")
    findings = []
    if not os.path.isdir(tools):
        return findings
    for name in sorted(os.listdir(tools)):
        path = os.path.join(tools, name)
        if os.path.isdir(path):
            if name not in TOOLS_LAYERS and name != TOOLS_TESTS:
                findings.append(f"tools/{name}: a folder that is no layer of kitset")
        elif name.endswith((".h", ".cc")):
            findings.append(f"tools/{name}: a file outside the folders of tools/")
    for folder in sorted(list(TOOLS_LAYERS) + [TOOLS_TESTS]):
        directory = os.path.join(tools, folder)
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            if not name.endswith((".h", ".cc")):
                continue
            path = f"{folder}/{name}"
            with open(os.path.join(directory, name), encoding="utf-8") as f:
                text = f.read()
            lines = text.count("\n") + (0 if text.endswith("\n") or not text else 1)
            if lines > TOOLS_FILE_LINES:
                findings.append(f"tools/{path}: {lines} lines, more than {TOOLS_FILE_LINES}")
            included = INCLUDE.findall(text)
            graph[path] = [i for i in included
                           if i.split("/")[0] in LAYERS or i.split("/")[0] in TOOLS_LAYERS
                           or i.split("/")[0] == TOOLS_TESTS]
            test = folder == TOOLS_TESTS or name.endswith("_test.cc")
            for target in included:
                top = target.split("/")[0]
                if top in LAYERS:
                    if target not in TOOLS_PUBLIC_HEADERS:
                        findings.append(f"tools/{path}: includes {target}, no public header of src/")
                elif top in TOOLS_LAYERS:
                    if folder != TOOLS_TESTS and top != folder and \
                            TOOLS_LAYERS[top] >= TOOLS_LAYERS[folder]:
                        findings.append(f"tools/{path}: includes {target}, a layer above or beside")
                elif top in ("support", TOOLS_TESTS) or target == "harness.h":
                    if not test:
                        findings.append(f"tools/{path}: includes the test support {target}")
                else:
                    findings.append(f"tools/{path}: includes {target}, no folder of tools/ "
                                    "nor a header of src/")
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
                if top in TOOLS_LAYERS:
                    findings.append(f"src/{path}: includes {target}, a layer of kitset (tools/)")
                if top not in LAYERS or top == folder:
                    continue
                if LAYERS[top] >= LAYERS[folder]:
                    findings.append(f"src/{path}: includes {target}, a layer above or beside")
    src_files = len(graph)
    findings += tools_findings(root, graph)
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
    print(f"{src_files} files of src/ and {len(graph) - src_files} of tools/ looked at, "
          f"{len(findings)} findings")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())

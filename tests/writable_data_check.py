#!/usr/bin/env python3
"""The writable data of kitprune's libraries, as nm shows it.

Every object in a writable section (.data, .bss and their thread-local forms; not
.data.rel.ro, which is read-only once the program is loaded) of a libkitprune_*.a or
libkitset_core.a is listed. Only the names below may be there: the process's pending
signal, and the pieces of run state that the layers still keep for the process, each with
the accessor that reaches it. Any other is a finding. With --list it prints every object
found instead (to see what a change added). Exits 1 on any finding.
"""
import glob
import os
import subprocess
import sys

# The signal handler can only leave its flag in a global.
SIGNAL_FLAG = {"kitprune::(anonymous namespace)::g_pending_signal"}

# Run state still held by the process, one piece per layer, each reached through its accessor;
# a run context that owns them takes these away one by one.
RUN_STATE = {
    "kitprune::console_state()::state",
    "kitprune::process_setup()::setup",
    "kitprune::record_state()::state",
    "kitprune::transaction_state()::state",
    "kitprune::(anonymous namespace)::g_platform",
    "kitprune::(anonymous namespace)::posix()::instance",
    "kitprune::(anonymous namespace)::scratch_leftovers_stay()::stay",
    # kitset's: the output it gathers and the console it stands in for.
    "kitprune::kitset::(anonymous namespace)::output()::o",
    "kitprune::kitset::take_over_console()::console",
}

WRITABLE = (".data", ".bss", ".tdata", ".tbss")


def writable_objects(library):
    """(name, section) of each object defined in a writable section of the archive."""
    out = subprocess.run(["objdump", "-t", "-C", library], capture_output=True, text=True,
                         check=True).stdout
    found = set()
    for line in out.splitlines():
        # "0000000000000000 l     O .bss\t0000000000000004 kitprune::..." (flags, section, size)
        if "\t" not in line:
            continue
        head, tail = line.split("\t", 1)
        fields = head.split()
        if len(fields) < 3 or "O" not in fields[1:-1]:
            continue
        section = fields[-1]
        if not any(section == w or section.startswith(w + ".") for w in WRITABLE):
            continue
        if section.startswith(".data.rel.ro"):
            continue
        name = tail.split(None, 1)[1] if len(tail.split(None, 1)) > 1 else tail
        name = name.strip()
        if name.startswith(".hidden "):
            name = name[len(".hidden "):]
        # The unwinder's, the sanitizers' and the compiler's bookkeeping is not program state.
        if name.startswith(("__", "DW.ref.", "guard variable", ".L")) or "__odr_asan" in name:
            continue
        found.add((name, section))
    return found


def main():
    if len(sys.argv) < 2:
        print("usage: writable_data_check.py BUILD_DIR [--list]")
        return 2
    build = sys.argv[1]
    libraries = sorted(glob.glob(os.path.join(build, "libkitprune_*.a")) +
                       glob.glob(os.path.join(build, "tools", "libkitset_core.a")))
    if not libraries:
        print(f"no libraries in {build}")
        return 1
    findings = 0
    for library in libraries:
        for name, section in sorted(writable_objects(library)):
            if "--list" in sys.argv:
                print(f"{os.path.basename(library)}: {section} {name}")
            elif name not in SIGNAL_FLAG and name not in RUN_STATE:
                print(f"{os.path.basename(library)}: writable {section} object {name}")
                findings += 1
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())

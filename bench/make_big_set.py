#!/usr/bin/env python3
"""Makes a large file set for the removal benchmark.

usage: make_big_set.py KITSET DIRECTORY BASE DIVISOR [MULTIPLIER]

KITSET is a path (relative to the current directory or absolute) or a name found on PATH.

At DIVISOR 1 the set has 500,000 application records in ".b01", 50 MB each in ".b04" and
".b06", and ".b02"/".b03" small enough that the expression index stays under 3000 entries
(1900 commands and 900 menus). A larger DIVISOR divides every count by it; MULTIPLIER (default
1) multiplies the applications and the sizes of ".b04" and ".b06" by it, but not the commands
and menus, so that the index stays small (8 gives a ".b01" of about 330 MB). The commands and
menus go through `kitset build` (which also writes the matching ".b05" index); ".b01",
".b04" and ".b06" are written here directly. Prints the name of the application to remove:
the middle record of ".b01", whose application number owns 1 command in 50.
"""
import os
import subprocess
import sys
import tempfile

APPLICATIONS = 500_000
BIG_BYTES = 50_000_000
COMMANDS = 1900
MENUS = 900
TARGET_NUMBER = 7777


def application_record(number, name, text):
    record = "#1" + f"{number:4d}" + f"{name:<20}" + text
    return (record + " " * 82)[:82].encode("ascii")


def main():
    kitset, directory, base, divisor = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    multiplier = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    # kitset runs in the set's directory: a path to it is taken from here.
    if os.sep in kitset:
        kitset = os.path.abspath(kitset)
    applications = APPLICATIONS * multiplier // divisor
    commands = COMMANDS // divisor
    menus = MENUS // divisor
    big = BIG_BYTES * multiplier // divisor
    target_index = applications // 2
    target_name = f"APP{target_index:06d}"

    lines = []
    for i in range(commands):
        # One command in 50 belongs to the removed application; the rest to others or none.
        owner = TARGET_NUMBER if i % 50 == 0 else (i % 9000 + 1 if i % 3 else 0)
        kind = 25 if owner else 1
        lines.append(f"cmd CMD{i:05d} {kind} {owner} text=\"command {i}\"")
    for i in range(menus):
        lines.append(f"menu MENU{i:05d} menu {i}")
    with tempfile.NamedTemporaryFile("w", suffix=".set", delete=False) as description:
        description.write("\n".join(lines) + "\n")
    try:
        subprocess.run([kitset, "build", description.name, base, "--force"], cwd=directory,
                       check=True, stdout=subprocess.DEVNULL)
    finally:
        os.unlink(description.name)

    with open(os.path.join(directory, base + ".b01"), "wb") as f:
        # In pieces: a large set is written without holding millions of records at once.
        for start in range(0, applications, 65536):
            records = []
            for i in range(start, min(start + 65536, applications)):
                number = TARGET_NUMBER if i == target_index else (i % 9000) + 1
                records.append(application_record(number, f"APP{i:06d}", f"application {i}"))
            f.write(b"".join(records))
    for extension, length in (("b04", 32), ("b06", 16)):
        count = big // length
        block = b"".join((f"{extension} record {i:08d}" + " " * length)[:length].encode()
                         for i in range(min(count, 65536)))
        with open(os.path.join(directory, base + "." + extension), "wb") as f:
            written = 0
            while written < count:
                piece = min(count - written, 65536)
                f.write(block[: piece * length])
                written += piece
    print(target_name)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Per-folder size table of a firmware image from its linker map, and the image's size limit.

Usage: firmware_size_table.py IMAGE MAP SOURCES OBJECT_DIR LIMIT OUTPUT

Each public symbol of the map owns the bytes up to the next symbol of its section (the last one up
to the section's end), and its object file names the source, so the folder of that source adds
them up: code (.text) and data (.rdata, .data, .bss and the rest). SOURCES lists the image's
sources, one path a line; where two sources share a file name, the symbols of their objects under
OBJECT_DIR (llvm-nm, or $LLVM_NM) tell them apart. What no symbol covers (headers, relocations,
resources, alignment) has a row of its own. The table goes to OUTPUT; an image larger than LIMIT
bytes fails (exit status 1) with the table on standard error.
"""
import collections
import os
import re
import subprocess
import sys


def main():
    image, map_file, sources_file, object_dir, limit, output = sys.argv[1:7]
    limit = int(limit)
    sources = [line.strip() for line in open(sources_file) if line.strip()]
    src_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    by_object = collections.defaultdict(set)
    for s in sources:
        rel = os.path.relpath(s, src_root) if os.path.isabs(s) else s
        by_object[os.path.basename(rel) + ".obj"].add(os.path.dirname(rel) or ".")

    sections = {}  # number -> (name, length)
    symbols = []   # (section, offset, object)
    section_line = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+([0-9a-fA-F]{8})H\s+(\S+)\s+(CODE|DATA)")
    symbol_line = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+[0-9a-fA-F]{16}\s+(?:f\s+)?(\S+)\s*$")
    for line in open(map_file, errors="replace"):
        m = section_line.match(line)
        if m:
            number, start, length, name = int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16), m.group(4)
            old = sections.get(number)
            end = max(start + length, old[1] if old else 0)
            # Grouped sections (.rsrc$01, .rsrc$02) share a number: the first name stands for all.
            sections[number] = (old[0] if old else name.split("$")[0], end)
            continue
        m = symbol_line.match(line)
        if m:
            symbols.append((int(m.group(1), 16), int(m.group(2), 16), m.group(4), m.group(3)))
    if not sections or not symbols:
        sys.exit("%s: no sections or symbols in the map" % map_file)

    # Names shared by two sources: each defined symbol of their objects names its folder.
    owner = {}
    nm = os.environ.get("LLVM_NM", "llvm-nm")
    for obj, folders in by_object.items():
        if len(folders) < 2:
            continue
        for folder in folders:
            path = os.path.join(object_dir, folder, obj)
            try:
                listing = subprocess.run([nm, "--defined-only", "--format=just-symbols", path],
                                         capture_output=True, text=True, check=True).stdout
            except (OSError, subprocess.CalledProcessError):
                continue
            for name in listing.split():
                owner[(obj, name)] = folder

    table = collections.defaultdict(lambda: [0, 0])  # folder -> [code, data]
    symbols.sort()
    for i, (number, offset, obj, symbol) in enumerate(symbols):
        if number not in sections:
            continue
        name, end = sections[number]
        following = symbols[i + 1] if i + 1 < len(symbols) else None
        stop = following[1] if following and following[0] == number else end
        folders = by_object.get(obj)
        if not folders:
            folder = "(linker)"
        elif len(folders) == 1:
            folder = next(iter(folders))
        else:
            folder = owner.get((obj, symbol), " or ".join(sorted(folders)))
        table[folder][0 if name == ".text" else 1] += max(0, stop - offset)

    size = os.path.getsize(image)
    lines = ["%s: %d bytes (limit %d, %d left)" % (os.path.basename(image), size, limit, limit - size),
             "  %-28s %8s %8s" % ("folder", "code", "data")]
    for folder, (code, data) in sorted(table.items(), key=lambda kv: -(kv[1][0] + kv[1][1])):
        lines.append("  %-28s %8d %8d" % (folder, code, data))
    covered = sum(code + data for code, data in table.values())
    lines.append("  %-28s %8s %8d" % ("(headers, tables, padding)", "", max(0, size - covered)))
    text = "\n".join(lines) + "\n"
    with open(output, "w") as out:
        out.write(text)
    if size > limit:
        sys.stderr.write(text)
        sys.stderr.write("%s is %d bytes, above its limit of %d bytes\n" % (image, size, limit))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Builds a UEFI HII package list (UEFI 2.10, section 33.3) from a JSON description of its string
packages, for a driver's resource section.

Input:
  {"guid": "8F4B8F82-9B91-4028-86E6-F4DB7D4C1DFF",
   "packages": [{"language": "en-US", "languageName": 1,
                 "strings": [[1, "English"], [2, "..."], ...]}]}
String identifiers start at 1; gaps are encoded as skip blocks. Strings are stored as UCS-2 string
blocks (characters above U+FFFF are refused).

Output: the package list (header, string packages, end package). With --rc, also a resource script
that names the package list as resource type "HII", name 1, for llvm-rc.
"""
import argparse
import json
import struct
import sys
import uuid

PACKAGE_STRINGS = 0x04
PACKAGE_END = 0xDF
SIBT_END = 0x00
SIBT_STRING_UCS2 = 0x14
SIBT_SKIP2 = 0x21
SIBT_SKIP1 = 0x22


def fail(message):
    sys.exit(f"hii_package_list: {message}")


def package_header(length, kind):
    if length >= 1 << 24:
        fail("package larger than 16 MiB")
    return struct.pack("<I", length | (kind << 24))


def ucs2(text, where):
    for ch in text:
        if ord(ch) > 0xFFFF:
            fail(f"{where}: character U+{ord(ch):X} is outside UCS-2")
        if ch == "\0":
            fail(f"{where}: embedded NUL")
    return text.encode("utf-16-le") + b"\0\0"


def string_package(pkg, index):
    language = pkg.get("language")
    if not isinstance(language, str) or not language or not language.isascii():
        fail(f"package {index}: 'language' must be a non-empty ASCII tag")
    language_name = pkg.get("languageName", 1)
    strings = pkg.get("strings")
    if not isinstance(strings, list) or not strings:
        fail(f"package {index}: 'strings' must be a non-empty list of [id, text]")
    by_id = {}
    for entry in strings:
        if (not isinstance(entry, list) or len(entry) != 2 or not isinstance(entry[0], int)
                or not isinstance(entry[1], str)):
            fail(f"package {index}: string entry {entry!r} is not [id, text]")
        sid, text = entry
        if sid < 1 or sid > 0xFFFF:
            fail(f"package {index}: string id {sid} out of range 1..65535")
        if sid in by_id:
            fail(f"package {index}: string id {sid} given twice")
        by_id[sid] = text
    blocks = bytearray()
    next_id = 1
    for sid in sorted(by_id):
        gap = sid - next_id
        while gap > 0:
            if gap <= 0xFF:
                blocks += struct.pack("<BB", SIBT_SKIP1, gap)
                gap = 0
            else:
                step = min(gap, 0xFFFF)
                blocks += struct.pack("<BH", SIBT_SKIP2, step)
                gap -= step
        blocks += bytes([SIBT_STRING_UCS2]) + ucs2(by_id[sid], f"package {index} string {sid}")
        next_id = sid + 1
    blocks += bytes([SIBT_END])
    # EFI_HII_STRING_PACKAGE_HDR: header, HdrSize, StringInfoOffset, LanguageWindow[16],
    # LanguageName, Language (NUL-terminated ASCII).
    lang = language.encode("ascii") + b"\0"
    hdr_size = 4 + 4 + 4 + 32 + 2 + len(lang)
    body = struct.pack("<II", hdr_size, hdr_size) + b"\0" * 32 + struct.pack("<H", language_name) + lang
    return package_header(4 + len(body) + len(blocks), PACKAGE_STRINGS) + body + bytes(blocks)


def package_list(desc):
    try:
        guid = uuid.UUID(desc["guid"])
    except (KeyError, ValueError, TypeError):
        fail("'guid' must be a registry-format GUID")
    packages = desc.get("packages")
    if not isinstance(packages, list) or not packages:
        fail("'packages' must be a non-empty list")
    body = b"".join(string_package(p, i) for i, p in enumerate(packages))
    body += package_header(4, PACKAGE_END)
    return guid.bytes_le + struct.pack("<I", 20 + len(body)) + body


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input")
    parser.add_argument("output")
    parser.add_argument("--rc", help="also write a resource script naming the output as type HII")
    args = parser.parse_args()
    try:
        with open(args.input, encoding="utf-8") as f:
            desc = json.load(f)
    except (OSError, json.JSONDecodeError) as e:
        fail(f"{args.input}: {e}")
    data = package_list(desc)
    with open(args.output, "wb") as f:
        f.write(data)
    if args.rc:
        path = args.output.replace("\\", "/").replace('"', '""')
        with open(args.rc, "w", encoding="ascii") as f:
            f.write(f'// Generated: the HII package list as resource type "HII", name 1.\n1 HII "{path}"\n')


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Checks the aarch64 UEFI images of a build before any firmware sees them.

    check_images.py <dir> --expect Shell=10 FormDisplay=11 ...

Every .efi in <dir> must be a PE32+ image for ARM64 (machine 0xAA64) with a UEFI subsystem (10
application, 11 boot-service driver; the one given with --expect for the images named there), its
entry point inside .text, no imports of any kind, and a base-relocation directory that is well formed:
blocks on 4 KiB pages that exactly fill the directory, only DIR64 entries (and ABSOLUTE padding), each
on a word that lies inside a section and holds an address inside the image. An image without the
directory passes only when it cannot need one: relocations not stripped and no aligned word of its
data pointing into the image. Headers come from llvm-readobj; the relocation blocks are also read
from the file and compared with llvm-readobj's list. An image named by --expect that is missing is a
failure, as is an empty or missing directory. Exit status 0 when every check passes, 1 otherwise.
"""

import argparse
import os
import re
import struct
import subprocess
import sys

MACHINE_ARM64 = 0xAA64
UEFI_SUBSYSTEMS = {10: "EFI application", 11: "EFI boot-service driver"}
RELOCATION_ABSOLUTE = 0
RELOCATION_DIR64 = 10
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
DYNAMIC_BASE = 0x0040
SECTION_CODE = 0x00000020


class Image:
    """The header facts of one image, as llvm-readobj prints them."""

    def __init__(self, text):
        self.text = text
        self.fields = {}
        for name, value in re.findall(r"^\s*(\w+): .*?\(?(0x[0-9A-Fa-f]+|\d+)\)?\s*$", text, re.M):
            self.fields.setdefault(name, int(value, 0))
        # The two flag words print as "Characteristics [ (0x..)": first the file header's, then the DLL flags.
        flags = [int(value, 16) for value in re.findall(r"^\s*Characteristics \[ \((0x[0-9A-Fa-f]+)\)", text, re.M)]
        self.file_flags = flags[0] if flags else None
        self.dll_flags = flags[1] if len(flags) > 1 else None
        self.sections = []
        for block in re.findall(r"Section \{(.*?)\n  \}", text, re.S):
            section = {"Name": re.search(r"Name: (\S*)", block).group(1)}
            for key in ("VirtualSize", "VirtualAddress", "RawDataSize", "PointerToRawData"):
                section[key] = int(re.search(rf"{key}: (\S+)", block).group(1), 0)
            section["Characteristics"] = int(re.search(r"Characteristics \[ \((0x[0-9A-Fa-f]+)\)", block).group(1), 16)
            self.sections.append(section)
        relocations = re.search(r"^BaseReloc \[(.*?)^\]", text, re.S | re.M)
        self.readobj_relocations = []
        if relocations:
            for kind, address in re.findall(r"Type: (\w+)\s+Address: (0x[0-9A-Fa-f]+)", relocations.group(1)):
                if kind != "ABSOLUTE":
                    self.readobj_relocations.append(int(address, 16))
        self.imports = len(re.findall(r"^\s*(Import|DelayImport) \{", text, re.M))

    def get(self, name):
        return self.fields.get(name)

    def section_at(self, rva, length=1):
        for section in self.sections:
            if section["VirtualAddress"] <= rva and rva + length <= section["VirtualAddress"] + section["VirtualSize"]:
                return section
        return None


def read_at(data, image, rva, length):
    """The file bytes behind an RVA range, or None when they are not all in the file."""
    section = image.section_at(rva, length)
    if section is None:
        return None
    offset = rva - section["VirtualAddress"]
    if offset + length > section["RawDataSize"]:
        return None
    start = section["PointerToRawData"] + offset
    return data[start:start + length] if start + length <= len(data) else None


def check_relocations(data, image, problems):
    rva, size = image.get("BaseRelocationTableRVA") or 0, image.get("BaseRelocationTableSize") or 0
    base, extent = image.get("ImageBase"), image.get("SizeOfImage")
    if image.file_flags is None or image.file_flags & IMAGE_FILE_RELOCS_STRIPPED:
        problems.append("relocations are stripped (IMAGE_FILE_RELOCS_STRIPPED)")
    if rva == 0 and size == 0:
        # Nothing to relocate is fine; absolute addresses without fixups would break once loaded elsewhere.
        for section in image.sections:
            if section["Characteristics"] & SECTION_CODE:
                continue
            raw = data[section["PointerToRawData"]:section["PointerToRawData"] + section["RawDataSize"]]
            for offset in range(0, min(len(raw), section["VirtualSize"]) - 7, 8):
                value = struct.unpack_from("<Q", raw, offset)[0]
                if base <= value < base + extent:
                    problems.append(f"no base-relocation directory, yet {section['Name']}+{offset:#x} holds "
                                    f"the image address {value:#x}")
                    return
        return
    directory = read_at(data, image, rva, size)
    if directory is None or size < 8:
        problems.append(f"base-relocation directory {rva:#x}+{size:#x} is not inside a section's data")
        return
    found = []
    offset = 0
    while offset < size:
        if offset + 8 > size:
            problems.append(f"relocation block at {offset:#x} is cut short")
            return
        page, block_size = struct.unpack_from("<II", directory, offset)
        if block_size < 8 or block_size % 4 or offset + block_size > size:
            problems.append(f"relocation block at {offset:#x} has a bad size {block_size:#x}")
            return
        if page % 4096 or page >= extent:
            problems.append(f"relocation block at {offset:#x} names a bad page {page:#x}")
        for index in range((block_size - 8) // 2):
            entry = struct.unpack_from("<H", directory, offset + 8 + 2 * index)[0]
            kind, target = entry >> 12, page + (entry & 0xFFF)
            if kind == RELOCATION_ABSOLUTE:
                continue
            if kind != RELOCATION_DIR64:
                problems.append(f"relocation at {target:#x} has type {kind}, not DIR64")
                continue
            found.append(target)
            word = read_at(data, image, target, 8)
            if word is None:
                problems.append(f"relocation at {target:#x} is not on initialised section data")
                continue
            value = struct.unpack("<Q", word)[0]
            if not base <= value <= base + extent:
                problems.append(f"relocation at {target:#x} holds {value:#x}, outside the image")
        offset += block_size
    if image.readobj_relocations is not None and sorted(found) != sorted(image.readobj_relocations):
        problems.append("the relocation blocks read from the file differ from llvm-readobj's list")


def check_image(path, expected_subsystem, readobj="llvm-readobj"):
    """Returns the list of problems of one image (empty when it passes)."""
    def readobj_output(*options):
        run = subprocess.run([readobj, *options, path], capture_output=True, text=True)
        last_line = (run.stderr.strip().splitlines() or ["(no message)"])[0]
        return run.returncode == 0, run.stdout, last_line

    ok, headers, message = readobj_output("--file-headers", "--sections")
    if not ok or "ImageOptionalHeader" not in headers:
        return [f"llvm-readobj cannot read it as a PE image: {message}"]
    # Separate runs, so a directory llvm-readobj cannot decode is named as such and the rest still checked.
    problems = []
    ok_relocations, relocations, message = readobj_output("--coff-basereloc")
    if not ok_relocations:
        problems.append(f"llvm-readobj cannot decode the base relocations: {message}")
    ok, imports, message = readobj_output("--coff-imports")
    if not ok:
        problems.append(f"llvm-readobj cannot decode the imports: {message}")
    image = Image(headers + "\n" + (relocations if ok_relocations else "") + "\n" + (imports if ok else ""))
    if not ok_relocations:
        image.readobj_relocations = None
    with open(path, "rb") as handle:
        data = handle.read()
    if image.get("Machine") != MACHINE_ARM64:
        problems.append(f"machine {image.get('Machine'):#x}, not ARM64 (0xAA64)")
    if image.get("Magic") != 0x20B:
        problems.append("not a PE32+ image")
    subsystem = image.get("Subsystem")
    if expected_subsystem is not None and subsystem != expected_subsystem:
        problems.append(f"subsystem {subsystem}, expected {expected_subsystem} ({UEFI_SUBSYSTEMS[expected_subsystem]})")
    elif subsystem not in UEFI_SUBSYSTEMS:
        problems.append(f"subsystem {subsystem} is not a UEFI application or boot-service driver")
    entry = image.get("AddressOfEntryPoint")
    text = next((section for section in image.sections if section["Name"] == ".text"), None)
    if text is None:
        problems.append("no .text section")
    elif entry is None or not text["VirtualAddress"] <= entry < text["VirtualAddress"] + text["VirtualSize"]:
        problems.append(f"entry point {entry:#x} is outside .text")
    for name in ("ImportTable", "IAT", "DelayImportDescriptor", "BoundImport"):
        if image.get(f"{name}RVA") or image.get(f"{name}Size"):
            problems.append(f"{name} directory present: the image must import nothing")
    if image.imports:
        problems.append(f"{image.imports} imported libraries")
    if image.dll_flags is None or not image.dll_flags & DYNAMIC_BASE:
        problems.append("not marked relocatable (DYNAMIC_BASE)")
    check_relocations(data, image, problems)
    return problems


def parse_expectations(items):
    expected = {}
    for item in items:
        name, _, value = item.partition("=")
        if not name or not value.isdigit() or int(value) not in UEFI_SUBSYSTEMS:
            raise SystemExit(f"check_images: bad --expect item '{item}' (want NAME=10 or NAME=11)")
        expected[name] = int(value)
    return expected


def main(argv=None):
    parser = argparse.ArgumentParser(description="Check aarch64 UEFI images.")
    parser.add_argument("directory")
    parser.add_argument("--expect", nargs="*", default=[], metavar="NAME=SUBSYSTEM")
    parser.add_argument("--readobj", default="llvm-readobj")
    args = parser.parse_args(argv)
    expected = parse_expectations(args.expect)
    failures = 0
    if not os.path.isdir(args.directory):
        print(f"FAIL {args.directory}: no such directory (build the aarch64 flavour first)")
        return 1
    images = sorted(name for name in os.listdir(args.directory) if name.lower().endswith(".efi"))
    if not images:
        print(f"FAIL {args.directory}: no .efi images")
        return 1
    for name in sorted(set(expected) - {os.path.splitext(image)[0] for image in images}):
        print(f"FAIL {name}.efi: missing")
        failures += 1
    for image in images:
        problems = check_image(os.path.join(args.directory, image), expected.get(os.path.splitext(image)[0]),
                               args.readobj)
        for problem in problems:
            print(f"FAIL {image}: {problem}")
        if not problems:
            print(f"ok   {image}")
        failures += bool(problems)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

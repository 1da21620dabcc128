#!/usr/bin/env python3
"""The image checker must catch each fault: copies of a real image (EchoProbe.efi, which carries a
base relocation) are damaged one field at a time and must fail with the matching message.

    test_check_images.py <dir of the aarch64 images>
"""

import os
import shutil
import struct
import sys
import tempfile
import unittest

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TOOLS)
import check_images  # noqa: E402

IMAGES = None


class Layout:
    """File offsets of the fields the faults change."""

    def __init__(self, data):
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        self.machine = pe + 4
        self.flags = pe + 22
        optional = pe + 24
        self.entry = optional + 16
        self.subsystem = optional + 68
        self.import_directory = optional + 112 + 8 * 1
        self.reloc_directory = optional + 112 + 8 * 5
        table = optional + struct.unpack_from("<H", data, pe + 20)[0]
        self.sections = []
        for index in range(struct.unpack_from("<H", data, pe + 6)[0]):
            entry = table + 40 * index
            name = data[entry:entry + 8].rstrip(b"\0").decode()
            size, rva, _, raw = struct.unpack_from("<IIII", data, entry + 8)
            self.sections.append((name, rva, size, raw))
        rva = struct.unpack_from("<I", data, self.reloc_directory)[0]
        self.reloc = self.file_offset(rva)
        page = struct.unpack_from("<I", data, self.reloc)[0]
        entry = struct.unpack_from("<H", data, self.reloc + 8)[0]
        self.first_target = self.file_offset(page + (entry & 0xFFF))

    def file_offset(self, rva):
        for _, start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise AssertionError(f"RVA {rva:#x} is in no section")

    def section(self, wanted):
        return next(section for section in self.sections if section[0] == wanted)


def put16(data, offset, value):
    struct.pack_into("<H", data, offset, value)


def put32(data, offset, value):
    struct.pack_into("<I", data, offset, value)


# (fault, damage(data, layout), expected message fragment)
FAULTS = [
    ("x64 machine", lambda d, l: put16(d, l.machine, 0x8664), "not ARM64 (0xAA64)"),
    ("driver subsystem", lambda d, l: put16(d, l.subsystem, 11), "subsystem 11, expected 10"),
    ("entry beyond .text", lambda d, l: put32(d, l.entry, l.section(".text")[1] + l.section(".text")[2] + 0x10),
     "is outside .text"),
    ("import directory", lambda d, l: (put32(d, l.import_directory, 0x2000), put32(d, l.import_directory + 4, 20)),
     "ImportTable directory present"),
    ("relocations stripped", lambda d, l: put16(d, l.flags, struct.unpack_from("<H", d, l.flags)[0] | 1),
     "relocations are stripped"),
    ("relocation block size", lambda d, l: put32(d, l.reloc + 4, 6), "has a bad size 0x6"),
    ("relocation page unaligned", lambda d, l: put32(d, l.reloc, struct.unpack_from("<I", d, l.reloc)[0] + 8),
     "names a bad page"),
    ("relocation type", lambda d, l: put16(d, l.reloc + 8, (3 << 12) | (struct.unpack_from("<H", d, l.reloc + 8)[0] & 0xFFF)),
     "has type 3, not DIR64"),
    ("relocated word outside the image", lambda d, l: struct.pack_into("<Q", d, l.first_target, 0x1234),
     "holds 0x1234, outside the image"),
    ("relocation directory dropped", lambda d, l: (put32(d, l.reloc_directory, 0), put32(d, l.reloc_directory + 4, 0)),
     "no base-relocation directory, yet"),
]


class CheckerCatchesFaults(unittest.TestCase):
    def setUp(self):
        self.source = os.path.join(IMAGES, "EchoProbe.efi")
        self.assertTrue(os.path.isfile(self.source), f"{self.source} is missing: build the aarch64 flavour")
        self.work = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.work)

    def damaged(self, damage):
        with open(self.source, "rb") as handle:
            data = bytearray(handle.read())
        damage(data, Layout(data))
        path = os.path.join(self.work, "Damaged.efi")
        with open(path, "wb") as out:
            out.write(data)
        return path

    def test_intact_image_passes(self):
        self.assertEqual(check_images.check_image(self.source, 10), [])

    def test_each_fault_is_reported(self):
        for fault, damage, fragment in FAULTS:
            with self.subTest(fault):
                problems = check_images.check_image(self.damaged(damage), 10)
                self.assertTrue(any(fragment in problem for problem in problems), problems)

    def test_truncated_file_is_rejected(self):
        problems = check_images.check_image(self.damaged(lambda d, l: d.__delitem__(slice(0x100, None))), 10)
        self.assertTrue(problems)

    def test_missing_expected_image_fails_the_run(self):
        shutil.copy(self.source, os.path.join(self.work, "EchoProbe.efi"))
        self.assertEqual(check_images.main([self.work, "--expect", "EchoProbe=10"]), 0)
        self.assertEqual(check_images.main([self.work, "--expect", "EchoProbe=10", "Shell=10"]), 1)
        self.assertEqual(check_images.main([os.path.join(self.work, "absent")]), 1)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_check_images.py <dir of the aarch64 images>")
    IMAGES = sys.argv.pop(1)
    unittest.main()

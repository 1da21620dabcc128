#!/usr/bin/env python3
"""The disk and environment images the QEMU scripts write, read back field by field."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "qemu"))
import disk  # noqa: E402
import ubootenv  # noqa: E402


class Environment(unittest.TestCase):
    def test_area_has_crc_pairs_and_bank_size(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "env.fd")
            ubootenv.make_environment(path, "-nostartup fs0:\\x.nsh")
            self.assertEqual(os.path.getsize(path), 64 * 1024 * 1024)
            with open(path, "rb") as handle:
                area = handle.read(0x40000)
        self.assertEqual(struct.unpack_from("<I", area)[0], zlib.crc32(area[4:]))
        pairs = dict(item.split("=", 1) for item in area[4:].split(b"\0\0")[0].decode().split("\0"))
        self.assertEqual(pairs["bootdelay"], "-2")
        self.assertEqual(pairs["bootargs"], "-nostartup fs0:\\x.nsh")
        self.assertTrue(pairs["bootcmd"].endswith("; poweroff"))
        self.assertEqual(pairs["stdin"], "pl011@9000000")

    def test_a_nul_cannot_smuggle_in_another_variable(self):
        with self.assertRaises(ubootenv.EnvImageError):
            ubootenv.encode(ubootenv.environment("x\0bootcmd=reset"))

    def test_oversized_environment_is_refused(self):
        with self.assertRaises(ubootenv.EnvImageError):
            ubootenv.encode(ubootenv.environment("x" * 0x40000))


class Disk(unittest.TestCase):
    def test_mbr_has_one_efi_partition_at_1mib(self):
        record = disk.master_boot_record(64 * 2048)
        status, _, kind, _, start, count = struct.unpack_from("<B3sB3sII", record, 446)
        self.assertEqual((status, kind, start, count), (0, 0xEF, 2048, 64 * 2048 - 2048))
        self.assertEqual(record[446 + 16:510], bytes(48))
        self.assertEqual(record[510:], b"\x55\xAA")

    def test_destinations_stay_inside_the_partition(self):
        for bad in ["", "/", "../x", "EFI/../../x", "a/./b"]:
            with self.subTest(bad=bad), self.assertRaises(disk.DiskError):
                disk.split_destination(bad)
        self.assertEqual(disk.split_destination("\\EFI\\Tools\\x.efi"), ["EFI", "Tools", "x.efi"])

    def test_boot_file_and_extra_files_land_on_the_fat_partition(self):
        with tempfile.TemporaryDirectory() as work:
            image, extra, path = (os.path.join(work, name) for name in ("probe.efi", "notes.txt", "disk.img"))
            with open(image, "wb") as out:
                out.write(b"MZ-image")
            with open(extra, "w") as out:
                out.write("hello")
            disk.make_disk(path, image, [(extra, "EFI/Tools/notes.txt"), (extra, "efi/tools/second.txt")])
            environment = dict(os.environ, MTOOLS_SKIP_CHECK="1")

            def read(name):
                return subprocess.run(["mtype", "-i", path + "@@1M", name], capture_output=True,
                                      env=environment, check=True).stdout

            self.assertEqual(read("::/EFI/BOOT/BOOTAA64.EFI"), b"MZ-image")
            self.assertEqual(read("::/EFI/Tools/notes.txt"), b"hello")
            self.assertEqual(read("::/EFI/TOOLS/SECOND.TXT"), b"hello")


if __name__ == "__main__":
    unittest.main()

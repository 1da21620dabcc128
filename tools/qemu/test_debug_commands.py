#!/usr/bin/env python3
"""Boots Shell.efi on the real firmware and runs the debug commands there: memmap's total agrees with
the memory QEMU was given, dmem shows the system table, mode lists the firmware's text modes, and
eficompress writes a compressed file on the boot partition, whose file system cannot rename. This
firmware has no decompress protocol, so efidecompress must say the file cannot be expanded (the round
trip itself is checked on the host firmware). Missing QEMU,
firmware or image is a failure, never a skip.

    test_debug_commands.py <path of Shell.efi>
"""

import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402

IMAGE = None
MEMORY_MIB = 512


class DebugCommandsOnRealFirmware(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(IMAGE), f"{IMAGE} is missing: build the aarch64 flavour")

    def test_memory_console_and_compression(self):
        with tempfile.TemporaryDirectory() as scratch:
            note = os.path.join(scratch, "note.txt")
            with open(note, "w") as out:
                for line in range(400):
                    out.write(f"line {line * 7 % 97} of the notes on the boot partition\n")
            with machine.boot(IMAGE, files=[(note, "note.txt")], args="-nostartup", memory_mib=MEMORY_MIB) as vm:
                vm.expect("Shell> ", timeout=60)
                vm.sendline("memmap")
                vm.expect("Total Memory:")
                vm.expect("Shell> ")
                total = re.search(r"Total Memory:\s+([\d,]+) MB \(([\d,]+) Bytes\)", vm.output())
                self.assertIsNotNone(total, vm.output()[-2000:])
                megabytes = int(total.group(1).replace(",", ""))
                # Reserved and MMIO ranges are not counted; the RAM QEMU gave is (nearly) all there.
                self.assertLessEqual(megabytes, MEMORY_MIB)
                self.assertGreaterEqual(megabytes, MEMORY_MIB - 64)

                vm.sendline("dmem")
                vm.expect("Valid EFI Header at Address")
                vm.expect("SAL System Table 0000000000000000")
                vm.expect("SMBIOS Table")
                vm.expect("Shell> ")

                vm.sendline("mode")
                vm.expect("Available modes for console output device.")
                vm.expect("Col    80 Row    25")
                vm.expect("Shell> ")

                vm.sendline("fs0:")
                vm.expect("> ")
                vm.sendline("eficompress note.txt note.cmp")
                vm.expect("> ")
                vm.sendline("ls")
                vm.expect("File(s)")
                vm.expect("> ")
                listing = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", vm.output())
                self.assertRegex(listing, r"\n.*\d  note\.cmp\s*\n")
                vm.sendline("efidecompress note.cmp back.txt")
                vm.expect("The file does not appear to be a compressed file.  Cannot continue.")
                vm.expect("> ")
                shown = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", vm.output())
                self.assertNotIn("Write file error", shown)
                self.assertNotIn(".part", shown)

if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_debug_commands.py <Shell.efi>")
    IMAGE = sys.argv.pop(1)
    unittest.main()

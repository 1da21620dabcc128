#!/usr/bin/env python3
"""Runs pci on the real firmware. The firmware may publish no PCI root bridge I/O: then pci must say so
plainly and fail with "not found". When it does publish root bridges, every listed function is dumped
and the bytes read back from the dump are decoded by lspci -F, which must name the same vendor and
device. Missing QEMU, firmware, image or lspci is a failure.

    test_pci.py <path of Shell.efi>
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402

IMAGE = None
ROW = re.compile(r"^\s*([0-9A-F]{8}): ((?:[0-9A-F]{2}[ -]){15}[0-9A-F]{2})")
LISTED = re.compile(r"^\s+([0-9A-F]{2})\s+([0-9A-F]{2})\s+([0-9A-F]{2})\s+([0-9A-F]{2}) ==> .*\n"
                    r"\s+Vendor ([0-9A-F]{4}) Device ([0-9A-F]{4})", re.M)


def plain(text):
    # Attribute changes arrive as escape sequences between the texts.
    return re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", text).replace("\r", "")


def lspci_of(dump_text):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as out:
        out.write(dump_text)
        name = out.name
    try:
        return subprocess.run(["lspci", "-F", name, "-n"], capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(name)


class PciOnRealFirmware(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(IMAGE), f"{IMAGE} is missing: build the aarch64 flavour")

    def test_listing_or_a_clear_message(self):
        with machine.boot(IMAGE, args="-nostartup") as vm:
            vm.expect("Shell> ", timeout=60)
            vm.sendline("pci")
            listing = plain(vm.expect("Shell> ", timeout=120))
            vm.sendline("echo %lasterror%")
            status = plain(vm.expect("Shell> ", timeout=30))
            functions = LISTED.findall(listing)
            dumps = {}
            for segment, bus, device, function, _, _ in functions[:8]:
                vm.sendline(f"pci {bus} {device} {function} -s {segment}")
                dumps[(segment, bus, device, function)] = plain(vm.expect("Shell> ", timeout=60))
        if not functions:
            self.assertIn("pci: Protocol - PciRootBridgeIo not found.", listing)
            self.assertIn("0xE", status)
            return
        self.assertIn("   Seg  Bus  Dev  Func", listing)
        for segment, bus, device, function, vendor, device_id in functions[:8]:
            data = bytearray()
            for line in dumps[(segment, bus, device, function)].split("\n"):
                match = ROW.match(line)
                if match and int(match.group(1), 16) == len(data):
                    data += bytes(int(b, 16) for b in re.split(r"[ -]", match.group(2)))
            self.assertGreaterEqual(len(data), 256)
            text = f"{bus.lower()}:{device.lower()}.{int(function, 16)} Read back\n" + "".join(
                f"{offset:02x}: " + " ".join(f"{b:02x}" for b in data[offset:offset + 16]) + "\n"
                for offset in range(0, 256, 16))
            theirs = lspci_of(text)
            self.assertIn(f"{vendor.lower()}:{device_id.lower()}", theirs)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_pci.py <Shell.efi>")
    IMAGE = sys.argv.pop(1)
    unittest.main()

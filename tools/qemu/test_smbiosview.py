#!/usr/bin/env python3
"""Runs smbiosview on the real firmware and checks its decoding against dmidecode --from-dump of the same
bytes: the structures are read back from the raw dumps the command prints, laid out as a dump file with a
3.0 entry point, and decoded by dmidecode. Missing QEMU, firmware, image or dmidecode is a failure.

    test_smbiosview.py <path of Shell.efi>
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402

IMAGE = None
ROW = re.compile(r"^\s*([0-9A-F]{8}): ((?:[0-9A-F]{2}[ -]){0,15}[0-9A-F]{2})")


def structures(text):
    """(type, handle, bytes) of every structure in the listing, from its raw dump."""
    found = []
    for block in text.split("Dump Structure as:\n")[1:]:
        data = bytearray()
        for line in block.split("\n")[1:]:
            match = ROW.match(line)
            if not match:
                break
            data += bytes(int(b, 16) for b in re.split(r"[ -]", match.group(2)))
        found.append((data[0], data[2] | data[3] << 8, bytes(data)))
    return found


def dmidecode(table, major, minor):
    entry = bytearray(b"_SM3_" + bytes(0x13))
    entry[6] = 0x18
    entry[7] = major
    entry[8] = minor
    entry[10] = 1
    entry[12:16] = struct.pack("<I", len(table))
    entry[16:24] = struct.pack("<Q", 32)
    entry[5] = (0x100 - sum(entry)) & 0xFF
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as dump:
        dump.write(bytes(entry) + bytes(8) + table)
        name = dump.name
    try:
        return subprocess.run(["dmidecode", "--from-dump", name], capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(name)


def field(text, header, key):
    start = text.find(header)
    if start < 0:
        return f"<no section {header}>"
    match = re.search(r"\n\s*" + re.escape(key) + r": ?([^\n]*)", text[start:])
    return match.group(1).strip() if match else f"<no field {key}>"


class SmbiosViewOnRealFirmware(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(IMAGE), f"{IMAGE} is missing: build the aarch64 flavour")

    def test_listing_agrees_with_dmidecode(self):
        with machine.boot(IMAGE, args="-nostartup") as vm:
            vm.expect("Shell> ", timeout=60)
            vm.sendline("smbiosview")
            # Attribute changes arrive as escape sequences between the texts.
            listing = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", vm.expect("Shell> ", timeout=120))
        # The firmware publishes a 2.x or a 3.0 entry point, depending on its version.
        self.assertRegex(listing, r"SMBIOS (3\.0 \(64-bit\) )?Entry Point Structure:")
        self.assertNotIn("damaged", listing)
        version = re.search(r"Version:\s+(\d+)\.(\d+)", listing)
        found = structures(listing)
        types = {t for t, _, _ in found}
        self.assertTrue({0, 1, 127} <= types, types)
        table = b"".join(data for _, _, data in found)
        dmi = dmidecode(table, int(version.group(1)), int(version.group(2)))
        pairs = {
            0: [("Vendor", "Vendor"), ("BiosVersion", "Version"), ("BiosReleaseDate", "Release Date")],
            1: [("Manufacturer", "Manufacturer"), ("ProductName", "Product Name"), ("Version", "Version"),
                ("SerialNumber", "Serial Number"), ("System Wakeup Type", "Wake-up Type")],
            2: [("Manufacturer", "Manufacturer"), ("ProductName", "Product Name")],
            3: [("Manufacturer", "Manufacturer"), ("Version", "Version")],
            4: [("SocketDesignation", "Socket Designation"), ("ProcessorVersion", "Version")],
        }
        for kind, handle, _ in found:
            ours_header = f"Type={kind}, Handle=0x{handle:X}\n"
            theirs_header = f"Handle 0x{handle:04X}, DMI type {kind},"
            for ours, theirs in pairs.get(kind, []):
                # A string the structure does not hold: empty here, "Not Specified" there.
                expected = field(dmi, theirs_header, theirs).replace("Not Specified", "")
                self.assertEqual(field(listing, ours_header, ours), expected,
                                 f"type {kind} {ours}\n{dmi}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_smbiosview.py <Shell.efi>")
    IMAGE = sys.argv.pop(1)
    unittest.main()

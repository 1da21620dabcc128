#!/usr/bin/env python3
"""The round trip through the real firmware's boot manager: `bcfg boot add` in Shell.efi writes a
boot option (and BootOrder), which the firmware persists on the boot partition; after a reset, the
firmware's own `bootefi bootmgr` reads BootOrder and Boot#### and starts the option's image
(EchoProbe.efi), which must come up and talk. Missing QEMU, firmware or images is a failure, never a skip.

    test_bcfg_bootmgr.py <folder of Shell.efi and EchoProbe.efi>
"""

import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402
import ubootenv  # noqa: E402

IMAGES = None

# The second boot: the firmware's boot manager instead of the boot file.
BOOTMGR_COMMAND = "virtio scan; bootefi bootmgr ${fdtcontroladdr}; poweroff"


def plain(text):
    """Console text without the terminal's colour and cursor sequences."""
    return re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", text)


def bootmgr_environment(path):
    pairs = [(key, BOOTMGR_COMMAND if key == "bootcmd" else value) for key, value in ubootenv.environment()]
    with open(path, "wb") as out:
        out.write(ubootenv.encode(pairs))
        out.truncate(ubootenv.BANK_SIZE)


class BcfgThroughTheFirmwareBootManager(unittest.TestCase):
    def setUp(self):
        self.shell = os.path.join(IMAGES, "Shell.efi")
        self.probe = os.path.join(IMAGES, "EchoProbe.efi")
        for image in (self.shell, self.probe):
            self.assertTrue(os.path.isfile(image), f"{image} is missing: build the aarch64 flavour")
        machine.check_host()
        self.workdir = tempfile.mkdtemp(prefix="qemu-bcfg-")

    def tearDown(self):
        shutil.rmtree(self.workdir, ignore_errors=True)

    def test_option_added_by_bcfg_is_booted_after_a_reset(self):
        disk_path, env_path = machine.prepare(self.workdir, self.shell, files=[(self.probe, "tools/probe.efi")],
                                              args="-nostartup")
        with machine.Session(machine.command_line(disk_path, env_path), self.workdir, False) as vm:
            vm.expect("Shell> ", timeout=60)
            vm.sendline("fs0:")
            vm.expect("FS0:\\> ")
            vm.sendline('bcfg boot add 0 fs0:\\tools\\probe.efi "Round trip"')
            added = plain(vm.expect("FS0:\\> "))
            found = re.search(r"Target = ([0-9A-F]{4})\.\nbcfg: Add (Boot[0-9A-F]{4}) as 0\n", added)
            self.assertIsNotNone(found, added)
            self.assertEqual("Boot" + found.group(1), found.group(2))
            vm.sendline("bcfg boot dump")
            listing = plain(vm.expect("FS0:\\> "))
            self.assertIn("Option: 00. Variable: " + found.group(2), listing)
            self.assertIn("Desc    - Round trip", listing)
            self.assertIn("probe.efi", listing)
            vm.sendline("reset")
            vm.wait_exit()

        bootmgr_environment(env_path)
        with machine.Session(machine.command_line(disk_path, env_path), self.workdir, False) as vm:
            vm.expect("EchoProbe: ready\n", timeout=60)
            vm.expect("Type a line: ")
            vm.sendline("booted by the boot manager")
            vm.expect("You typed: booted by the boot manager\n")
            self.assertEqual(vm.wait_exit(), 0)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_bcfg_bootmgr.py <folder of the aarch64 images>")
    IMAGES = sys.argv.pop(1)
    unittest.main()

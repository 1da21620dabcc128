#!/usr/bin/env python3
"""Boots Shell.efi on the real firmware and drives its prompt over the serial console: the banner
must appear, and `ver`, `echo` and `set` typed at the prompt must run. A second boot runs a start
file with -exit and checks that the shell returns (its teardown runs on the real firmware) and the
machine powers off. Missing QEMU, firmware or image is a failure, never a skip.

    test_shell.py <path of Shell.efi>
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402

IMAGE = None


class ShellOnRealFirmware(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(IMAGE), f"{IMAGE} is missing: build the aarch64 flavour")

    def test_banner_and_typed_commands(self):
        with machine.boot(IMAGE, args="-nostartup") as vm:
            vm.expect("UEFI Interactive Shell v2.2\n", timeout=60)
            vm.expect("Vandrel\n")
            vm.expect("UEFI v2.")
            vm.expect("Shell> ")
            vm.sendline("ver")
            vm.expect("UEFI Interactive Shell v2.2")
            vm.expect("Shell> ")
            vm.sendline("echo hello from qemu")
            vm.expect("hello from qemu\n")
            vm.expect("Shell> ")
            vm.sendline("set -v probe 42")
            vm.expect("Shell> ")
            vm.sendline("echo [%probe%]")
            vm.expect("[42]\n")
            vm.expect("Shell> ")
            vm.sendline("set")
            vm.expect("probe")
            vm.expect("Shell> ")
            vm.sendline("nosuch")
            vm.expect("nosuch")
            vm.expect("' is not recognized as an internal or external command")
            vm.expect("Shell> ")

    def test_exit_runs_the_start_file_and_returns(self):
        with machine.boot(IMAGE, args="-exit -noversion echo bye now") as vm:
            vm.expect("bye now\n", timeout=60)
            self.assertEqual(vm.wait_exit(), 0)
            self.assertNotIn("Shell> ", vm.output())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_shell.py <Shell.efi>")
    IMAGE = sys.argv.pop(1)
    unittest.main()

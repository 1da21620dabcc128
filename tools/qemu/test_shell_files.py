#!/usr/bin/env python3
"""The Shell's file commands on the real firmware, whose file protocol cannot rename and answers SetInfo
with success while changing nothing: cp and mv must still work and leave every file whole, attrib must
say when its change did not take, and rm must refuse the current directory. The same cases run on the
host in shell/commands/tests/FileCommandsTest.cpp. Missing QEMU, firmware or image is a failure.

    test_shell_files.py <path of Shell.efi>
"""

import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402

IMAGE = None
ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


class FileCommandsOnRealFirmware(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(IMAGE), f"{IMAGE} is missing: build the aarch64 flavour")
        self.folder = tempfile.TemporaryDirectory(prefix="qemu-files-")
        self.files = []
        for name, text in [("a.txt", "alpha\n"), ("b.txt", "bravo bravo\n"), ("keep.txt", "keep me\n"),
                           ("dir/inner.txt", "inner\n")]:
            path = os.path.join(self.folder.name, name.replace("/", "_"))
            with open(path, "w") as out:
                out.write(text)
            self.files.append((path, name))

    def tearDown(self):
        self.folder.cleanup()

    def run_line(self, vm, line, expect=(), timeout=30, prompt="FS0:\\> "):
        """Types a line and waits for the prompt; each expected text must be in what the line printed, in
        order (the console moves the cursor between characters, so its escape sequences are dropped first)."""
        vm.sendline(line)
        printed = ESCAPE.sub("", vm.expect(prompt, timeout=timeout))
        at = 0
        for text in expect:
            found = printed.find(text, at)
            self.assertGreaterEqual(found, 0, f"{line!r} did not print {text!r}:\n{printed}")
            at = found + len(text)
        return printed

    def last_error(self, vm, value):
        self.run_line(vm, "echo [%lasterror%]", [f"[{value}]"])

    def test_copy_move_attrib_and_rm(self):
        with machine.boot(IMAGE, files=self.files, args="-nostartup") as vm:
            vm.expect("Shell> ", timeout=60)
            vm.sendline("fs0:")
            vm.expect("FS0:\\> ")
            # cp to a new name and over an existing file.
            self.run_line(vm, "cp a.txt new.txt", ["Copying", "- [ok]\n"])
            self.last_error(vm, "0x0")
            self.run_line(vm, "type new.txt", ["alpha"])
            self.run_line(vm, "cp -q b.txt a.txt", ["- [ok]\n"])
            self.last_error(vm, "0x0")
            self.run_line(vm, "type a.txt", ["bravo bravo"])
            # mv to a new name, and over an existing file after the question.
            self.run_line(vm, "mv new.txt moved.txt", ["Moving", "- [ok]\n"])
            self.last_error(vm, "0x0")
            self.run_line(vm, "type moved.txt", ["alpha"])
            vm.sendline("mv moved.txt keep.txt")
            vm.expect("Overwrite?")
            vm.send("y")
            vm.expect("FS0:\\> ")
            self.last_error(vm, "0x0")
            self.run_line(vm, "type keep.txt", ["alpha"])
            # Nothing is left beside the targets, and the moved-away names are gone.
            listing = self.run_line(vm, "ls")
            for leftover in ("partial-copy", "previous-copy"):
                self.assertNotIn(leftover, listing)
            for name in ("a.txt", "b.txt", "keep.txt"):
                self.assertIn(name, listing)
            self.run_line(vm, "ls new.txt", ["File Not Found"])
            self.run_line(vm, "ls moved.txt", ["File Not Found"])
            # An attribute change the firmware ignores is a failure.
            self.run_line(vm, "attrib +r b.txt", ["attrib"])
            self.last_error(vm, "0xF")
            # The current directory cannot be removed, however it is named.
            self.run_line(vm, "cd dir", prompt="FS0:\\dir\\> ")
            here = "FS0:\\dir\\> "
            for line in ["rm -q fs0:\\dir", "rm -q FS0:\\DIR", "rm -q \\dir\\"]:
                self.run_line(vm, line, ["Delete error.  Invalid target"], prompt=here)
            self.run_line(vm, "type inner.txt", ["inner"], prompt=here)
            vm.sendline("reset -s")
            self.assertEqual(vm.wait_exit(), 0)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_shell_files.py <Shell.efi>")
    IMAGE = sys.argv.pop(1)
    unittest.main()

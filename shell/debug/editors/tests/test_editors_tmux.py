#!/usr/bin/env python3
"""The editors on a real terminal: the host firmware program runs the Shell in a tmux pane, keys go in
with `tmux send-keys` (function keys, Ctrl keys, Esc), the screen comes back with `tmux capture-pane`,
and the files and the disk image left behind are compared byte for byte with cmp.

Usage: test_editors_tmux.py FIRMWARE-PROGRAM
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

FIRMWARE = None


class Pane:
    """One tmux server of its own, one pane of the given size running the firmware program."""

    def __init__(self, workdir, columns, rows, extra=()):
        self.socket = "editors-%d-%d" % (os.getpid(), id(self))
        command = [FIRMWARE, "--volume", os.path.join(workdir, "vol"), *extra, "Shell", "-nostartup"]
        self.tmux("new-session", "-d", "-s", "e", "-x", str(columns), "-y", str(rows),
                  " ".join("'%s'" % part for part in command))
        self.wait_for("Shell>")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], check=True, capture_output=True,
                              text=True).stdout

    def keys(self, *names):
        """tmux key names (F2, C-q, Escape, Enter) or text, one at a time as a user types."""
        for name in names:
            self.tmux("send-keys", "-t", "e", name)
            time.sleep(0.05)

    def text(self, text):
        self.tmux("send-keys", "-t", "e", "-l", text)
        time.sleep(0.05)

    def screen(self, escapes=False):
        args = ["capture-pane", "-p", "-t", "e"] + (["-e"] if escapes else [])
        return self.tmux(*args)

    def lines(self):
        return self.screen().split("\n")

    def wait_for(self, text, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            shown = self.screen()
            if text.rstrip() in shown:
                return shown
            time.sleep(0.05)
        raise AssertionError("%r never appeared; the screen shows:\n%s" % (text, self.screen()))

    def wait_gone(self, text, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text.rstrip() not in self.screen():
                return
            time.sleep(0.05)
        raise AssertionError("%r stayed; the screen shows:\n%s" % (text, self.screen()))

    def run_line(self, line):
        self.text(line)
        self.keys("Enter")

    def close(self):
        try:
            self.text("exit")
            self.keys("Enter")
            time.sleep(0.2)
        finally:
            subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)


def cmp(a, b):
    return subprocess.run(["cmp", a, b], capture_output=True).returncode == 0


class EditorsOnATerminal(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="editors-tmux-")
        os.makedirs(self.vol())
        self.pane = None

    def tearDown(self):
        if self.pane is not None:
            self.pane.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def vol(self, name=""):
        return os.path.join(self.dir, "vol", name)

    def write(self, path, data):
        with open(path, "wb") as f:
            f.write(data)

    def expect_file(self, path, data):
        expected = os.path.join(self.dir, "expected")
        self.write(expected, data)
        self.assertTrue(cmp(path, expected), "%s differs from %r" % (path, data[:64]))

    def start(self, columns=80, rows=25, extra=()):
        self.pane = Pane(self.dir, columns, rows, extra)
        self.pane.run_line("fs0:")
        self.pane.wait_for("FS0:\\>")

    def open(self, line, title):
        self.pane.run_line(line)
        self.pane.wait_for(title)

    def quit_editor(self):
        self.pane.keys("C-q")
        self.pane.wait_for("FS0:\\>")

    def test_hexedit_types_saves_and_keeps_every_byte(self):
        data = bytes(range(256)) + b"\x00\xff"
        self.write(self.vol("a.bin"), data)
        self.start()
        self.open("hexedit a.bin", "UEFI HEXEDIT a.bin")
        # Go To Offset 10, type c3; End of the row; Page Down to the last row, one byte appended.
        self.pane.keys("C-g")
        self.pane.wait_for("Go To Offset: ")
        self.pane.text("10")
        self.pane.keys("Enter")
        self.pane.text("c3")
        self.pane.keys("PageDown", "End")
        self.pane.text("7")
        self.pane.keys("F2")
        self.pane.wait_for("File to Save: [a.bin]")
        self.pane.keys("Enter")
        self.pane.wait_for("Lines Wrote")
        self.quit_editor()
        expected = bytearray(data)
        expected[0x10] = 0xC3
        self.expect_file(self.vol("a.bin"), bytes(expected) + b"\x07")

    def test_hexedit_row_layout_and_inverse_bars(self):
        self.write(self.vol("a.bin"), bytes([0x1F, 0x20, 0x41, 0xFF] + list(range(12))))
        self.start()
        self.open("hexedit a.bin", "UEFI HEXEDIT a.bin")
        lines = self.pane.lines()
        self.assertEqual(lines[1].rstrip(),
                         "00000000 1f 20 41 ff 00 01 02 03  04 05 06 07 08 09 0a 0b  . A\u00ff............")
        self.assertEqual(lines[2].rstrip(), "00000010")
        self.assertIn("|OVR|   Help: Ctrl-E", lines[24])
        # The title row is drawn in the inverse of the text attribute: an SGR sequence leads it.
        self.assertTrue(self.pane.screen(escapes=True).startswith("\x1b["))
        self.quit_editor()

    def test_hexedit_esc_abandons_a_prompt_and_exit_no_leaves_the_file(self):
        self.write(self.vol("a.bin"), b"AB")
        self.start()
        self.open("hexedit a.bin", "UEFI HEXEDIT a.bin")
        self.pane.keys("F8")
        self.pane.wait_for("File Name to Open: ")
        self.pane.keys("Escape")
        # A key right after Esc would make an Alt combination of it.
        self.pane.wait_gone("File Name to Open: ")
        self.pane.text("9")
        self.pane.wait_for("Modified")
        self.pane.keys("C-q")
        self.pane.wait_for("Buffer modified. Save (Yes/No/Cancel) ? ")
        self.pane.text("n")
        self.pane.wait_for("FS0:\\>")
        self.expect_file(self.vol("a.bin"), b"AB")

    def test_hexedit_disk_blocks(self):
        image = os.path.join(self.dir, "disk.img")
        data = bytes(range(256)) * 8  # four 512-byte blocks
        self.write(image, data)
        self.start(extra=("--disk", image))
        self.open("hexedit -d blk0 2 1", "UEFI HEXEDIT blk0")
        self.pane.text("ee")
        self.pane.keys("F2")
        self.pane.wait_for("Dangerous to save disk/mem buffer. Save (Yes/No/Cancel) ? ")
        self.pane.text("y")
        self.pane.keys("C-q")
        self.pane.wait_for("FS0:\\>")
        expected = bytearray(data)
        expected[1024] = 0xEE
        self.expect_file(image, bytes(expected))

    def test_edit_types_saves_and_exits(self):
        self.write(self.vol("t.txt"), b"one\r\ntwo\n")
        self.start()
        self.open("edit t.txt", "UEFI EDIT t.txt")
        self.pane.keys("Down", "End")
        self.pane.text("!")
        # Ctrl-S is the shell's output halt too: inside the editor it must only save.
        self.pane.keys("C-s")
        self.pane.wait_for("File to Save: [t.txt]")
        self.pane.keys("Enter")
        self.pane.wait_for("Lines Wrote")
        self.quit_editor()
        self.expect_file(self.vol("t.txt"), b"one\r\ntwo!\n")

    def test_both_editors_on_a_100_by_31_console(self):
        self.write(self.vol("a.bin"), bytes(16 * 40))
        self.write(self.vol("t.txt"), b"".join(b"line %d\n" % n for n in range(1, 41)))
        self.start(columns=100, rows=31)
        self.pane.run_line("mode 100 31")
        self.pane.wait_for("FS0:\\>")
        self.open("hexedit a.bin", "UEFI HEXEDIT a.bin")
        lines = self.pane.lines()
        self.assertTrue(lines[29].startswith("000001C0 00"), lines[29])
        self.assertEqual(lines[30][79:99], "|OVR|   Help: Ctrl-E")
        # Page Down moves by 29 rows on 31.
        self.pane.keys("PageDown")
        self.pane.text("5")
        self.pane.keys("F2")
        self.pane.wait_for("File to Save:")
        self.pane.keys("Enter")
        self.pane.wait_for("Lines Wrote")
        self.quit_editor()
        expected = bytearray(16 * 40)
        expected[16 * 29] = 0x05
        self.expect_file(self.vol("a.bin"), bytes(expected))
        self.open("edit t.txt", "UEFI EDIT t.txt")
        self.assertEqual(self.pane.lines()[29].rstrip(), "line 29")
        self.pane.keys("PageDown")
        self.pane.text("#")
        self.pane.keys("F2")
        self.pane.wait_for("File to Save:")
        self.pane.keys("Enter")
        self.pane.wait_for("Lines Wrote")
        self.quit_editor()
        expected_text = b"".join((b"#" if n == 30 else b"") + b"line %d\n" % n for n in range(1, 41))
        self.expect_file(self.vol("t.txt"), expected_text)


if __name__ == "__main__":
    FIRMWARE = sys.argv.pop(1)
    if shutil.which("tmux") is None:
        sys.exit("tmux is needed: these tests drive the editors on a real terminal")
    unittest.main()

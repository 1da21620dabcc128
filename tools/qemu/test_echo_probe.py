#!/usr/bin/env python3
"""Boots EchoProbe.efi on the real firmware and talks to it over the serial console: the image must
start, find its relocations applied and its load options passed, get its compiled HII strings back from
the firmware's own string protocol, echo what we type and print it back.
Missing QEMU, firmware or image is a failure, never a skip.

    test_echo_probe.py <path of EchoProbe.efi>
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402

IMAGE = None


class EchoProbeOnRealFirmware(unittest.TestCase):
    def test_typed_line_comes_back(self):
        self.assertTrue(os.path.isfile(IMAGE), f"{IMAGE} is missing: build the aarch64 flavour")
        with machine.boot(IMAGE, args="probe-options 42") as vm:
            vm.expect("EchoProbe: ready\n", timeout=60)
            vm.expect("Relocations: applied\n")
            vm.expect("Load options: probe-options 42\n")
            # Both languages published from one array; GetLanguages order is the firmware's own.
            languages = vm.expect("\nHII en-US #1: ")
            self.assertIn("HII languages: ", languages)
            self.assertEqual(sorted(languages.split("HII languages: ")[1].strip().split(";")), ["en-US", "fr-FR"])
            vm.expect("English\n"
                      "HII en-US #2: Hello from the string package\n"
                      "HII en-US #3: Escapes: \"quoted\"\ttab \\ \u00e9\n"
                      "HII fr-FR #1: Fran\u00e7ais\n"
                      "HII fr-FR #2: Bonjour du paquet de cha\u00eenes\n"
                      "HII fr-FR #3: \u00c9chappements: \"cit\u00e9\"\ttab \\ \u00e9\n")
            vm.expect("Type a line: ")
            vm.send("hellp")
            vm.expect("hellp")
            vm.send("\b")        # backspace must remove the last character
            vm.sendline("o world")
            vm.expect("You typed: hello world\n")
            self.assertEqual(vm.wait_exit(), 0)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_echo_probe.py <EchoProbe.efi>")
    IMAGE = sys.argv.pop(1)
    unittest.main()

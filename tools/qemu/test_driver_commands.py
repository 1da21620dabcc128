#!/usr/bin/env python3
"""Boots Shell.efi on the real firmware and runs the driver-model commands on the firmware's own handle
database: devices, drivers, devtree, dh -d and openinfo must run and agree with each other (every driver
number dh -d names is a driver in the drivers list, every devtree controller carries a device path),
disconnect -r then connect -r must leave the console usable, and the driver images of the other
deliverables, copied onto the boot partition, must load with `load`; each that installs a driver binding
is listed by drivers. Missing QEMU, firmware or image is a failure, never a skip.

    test_driver_commands.py <folder of the aarch64 images>
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402

IMAGES = None
DRIVERS = ["FormDisplay", "Ipv4Stack", "VlanSetup", "IscsiLink", "PlatformSetup"]
# PlatformSetup does not start on this firmware (its entry point answers Out of Resources here; the HII
# and graphics services it relies on are partly missing): the failure must be reported and the shell
# must go on.
NEEDS_MISSING_PROTOCOL = {"PlatformSetup"}
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


class DriverCommandsOnRealFirmware(unittest.TestCase):
    def setUp(self):
        for name in ["Shell"] + DRIVERS:
            path = os.path.join(IMAGES, name + ".efi")
            self.assertTrue(os.path.isfile(path), f"{path} is missing: build the aarch64 flavour")

    def run_line(self, vm, line, timeout=60):
        """Output of one command line, escape sequences removed, up to the next prompt."""
        start = len(vm.output())
        vm.sendline(line)
        vm.expect("FS0:\\> " if self.on_volume else "Shell> ", timeout=timeout)
        text = ANSI.sub("", vm.output()[start:])
        self.assertNotIn("Command Error Status", text, line)
        return text

    def handles(self, dh_sfo):
        """Handle number -> protocol names, from dh -sfo."""
        out = {}
        for match in re.finditer(r'^HandlesInfo,"[^"]*","[^"]*","([0-9A-F]+)","[^"]*","([^"]*)"', dh_sfo, re.M):
            out[int(match.group(1), 16)] = match.group(2).split(";")
        return out

    def test_listings_agree_and_reconnect_keeps_the_console(self):
        self.on_volume = False
        files = [(os.path.join(IMAGES, name + ".efi"), name + ".efi") for name in DRIVERS]
        with machine.boot(os.path.join(IMAGES, "Shell.efi"), files=files, args="-nostartup") as vm:
            vm.expect("Shell> ", timeout=60)
            handles = self.handles(self.run_line(vm, "dh -sfo"))
            self.assertTrue(handles, "dh -sfo lists the firmware's handles")

            devices = self.run_line(vm, "devices")
            self.assertIn("CTRL E G G #P #D #C  Device Name", devices)
            drivers = self.run_line(vm, "drivers -sfo")
            driver_numbers = {int(n, 16) for n in re.findall(r'^DriversInfo,"([0-9A-F]+)"', drivers, re.M)}
            for number in driver_numbers:
                self.assertIn("DriverBinding", handles[number], f"driver {number:X} carries a binding")
            self.assertEqual(driver_numbers, {n for n, p in handles.items() if "DriverBinding" in p})

            dh = self.run_line(vm, "dh -d")
            self.assertIn("Handle dump", dh)
            for number in re.findall(r"Drv\[([0-9A-F]+)\]", dh):
                self.assertIn(int(number, 16), driver_numbers, f"dh -d names driver {number}")

            tree = self.run_line(vm, "devtree")
            for number in re.findall(r"Ctrl\[([0-9A-F]+)\]", tree):
                self.assertIn("DevicePath", handles[int(number, 16)], f"devtree shows {number}")

            first = min(handles)
            info = self.run_line(vm, f"openinfo {first:x}")
            self.assertIn(f"Handle {first:02X} (", info)

            self.run_line(vm, "disconnect -r")
            self.run_line(vm, "connect -r")
            self.assertIn("still here", self.run_line(vm, "echo still here"))

            self.on_volume = True
            self.run_line(vm, "fs0:")
            for name in DRIVERS:
                text = self.run_line(vm, f"load {name}.efi")
                if name in NEEDS_MISSING_PROTOCOL:
                    self.assertRegex(text, rf"Image 'FS0:\\{name}.efi' error in StartImage: ", name)
                else:
                    self.assertRegex(text, rf"Image 'FS0:\\{name}.efi' loaded at [0-9A-F]+ - Success", name)
            handles = self.handles(self.run_line(vm, "dh -sfo"))
            drivers = self.run_line(vm, "drivers -sfo")
            listed = {int(n, 16) for n in re.findall(r'^DriversInfo,"([0-9A-F]+)"', drivers, re.M)}
            self.assertEqual(listed, {n for n, p in handles.items() if "DriverBinding" in p})
            self.assertIn("FS0:\\Ipv4Stack.efi", drivers, "the IPv4 driver binds and is listed with its image")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_driver_commands.py <folder of the aarch64 images>")
    IMAGES = sys.argv.pop(1)
    unittest.main()

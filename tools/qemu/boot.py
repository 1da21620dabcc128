#!/usr/bin/env python3
"""Boots an aarch64 image of ours on the real firmware under QEMU, with the serial console on this
terminal (Ctrl-C goes to the guest; the machine powers off when the image returns).

    boot.py --image Shell.efi [--file SRC=DST ...] [--net] [--workdir DIR] [--args TEXT...]

--file copies a host file onto the FAT partition (DST is its path there, e.g. EFI/Tools/x.efi);
--args passes the rest of the command line as the image's load options; --workdir keeps the disk
image (and the variables the firmware stores on it) in DIR instead of a temporary folder.
QEMU has no monitor here and Ctrl-C belongs to the guest: stop a hung machine by ending its QEMU
process from another terminal.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import disk  # noqa: E402
import machine  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description="Boot an aarch64 UEFI image under QEMU.")
    parser.add_argument("--image", required=True, help="becomes EFI/BOOT/BOOTAA64.EFI")
    parser.add_argument("--file", action="append", default=[], type=disk.parse_file_argument, metavar="SRC=DST")
    parser.add_argument("--net", action="store_true", help="add a virtio network card (user mode, restricted)")
    parser.add_argument("--memory-mib", type=int, default=512)
    parser.add_argument("--workdir", help="keep the disk and environment images here")
    parser.add_argument("--args", nargs=argparse.REMAINDER, default=[], help="load options for the image")
    args = parser.parse_args(argv)
    workdir = args.workdir or tempfile.mkdtemp(prefix="qemu-")
    try:
        machine.check_host()
        os.makedirs(workdir, exist_ok=True)
        disk_path, env_path = machine.prepare(workdir, args.image, args.file, " ".join(args.args) or None)
        command = machine.command_line(disk_path, env_path, args.memory_mib, args.net)
        # QEMU puts the terminal in raw mode itself and restores it when it ends.
        return subprocess.call(command)
    except machine.MachineError as error:
        print(f"boot.py: {error}", file=sys.stderr)
        return 1
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Makes a raw disk image the firmware boots from: an MBR with one EFI system partition (type 0xEF)
at 1 MiB, formatted FAT32 with mtools, holding EFI/BOOT/BOOTAA64.EFI and any extra files.

    disk.py --out disk.img --image X.efi [--file SRC=DST ...] [--size-mib 64]
"""

import argparse
import os
import struct
import subprocess
import sys

SECTOR = 512
PARTITION_START = 2048          # 1 MiB, the alignment partitioning tools use
BOOT_FILE = "EFI/BOOT/BOOTAA64.EFI"
MIN_SIZE_MIB = 40               # FAT32 needs 65525 clusters of one sector at least


class DiskError(Exception):
    pass


def master_boot_record(total_sectors):
    """An MBR whose only entry is the EFI system partition; CHS fields say "use LBA"."""
    record = bytearray(SECTOR)
    struct.pack_into("<I", record, 440, 0x55464931)    # disk signature, fixed for repeatable images
    count = total_sectors - PARTITION_START
    struct.pack_into("<B3sB3sII", record, 446, 0x00, b"\xFE\xFF\xFF", 0xEF, b"\xFE\xFF\xFF", PARTITION_START, count)
    record[510:512] = b"\x55\xAA"
    return bytes(record)


def mtools(*args):
    # The partition has no geometry mtools would believe; tell it not to check.
    environment = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    try:
        run = subprocess.run(args, capture_output=True, text=True, env=environment)
    except FileNotFoundError:
        raise DiskError(f"{args[0]} not found: install the mtools package") from None
    if run.returncode != 0:
        raise DiskError(f"{' '.join(args)} failed: {run.stderr.strip()}")


def split_destination(destination):
    parts = [part for part in destination.replace("\\", "/").split("/") if part]
    if not parts or any(part in (".", "..") for part in parts):
        raise DiskError(f"bad destination path '{destination}'")
    return parts


def make_disk(path, image, files=(), size_mib=64):
    """Writes the disk at `path`: `image` becomes the boot file, `files` are (source, destination) pairs.
    Destinations are paths inside the partition, with / or \\ between directories."""
    if size_mib < MIN_SIZE_MIB:
        raise DiskError(f"a disk of {size_mib} MiB is too small for FAT32 (at least {MIN_SIZE_MIB})")
    for source in [image] + [source for source, _ in files]:
        if not os.path.isfile(source):
            raise DiskError(f"{source}: no such file")
    total = size_mib * 1024 * 1024 // SECTOR
    with open(path, "wb") as out:
        out.write(master_boot_record(total))
        out.truncate(total * SECTOR)
    target = f"{path}@@{PARTITION_START * SECTOR}"
    mtools("mformat", "-i", target, "-F", "-H", str(PARTITION_START), "-v", "EFISYS", "::")
    made = set()
    for source, destination in [(image, BOOT_FILE)] + list(files):
        parts = split_destination(destination)
        for depth in range(1, len(parts)):
            directory = "/".join(parts[:depth])
            if directory.upper() not in made:
                made.add(directory.upper())
                mtools("mmd", "-D", "s", "-i", target, "::/" + directory)
        mtools("mcopy", "-o", "-i", target, source, "::/" + "/".join(parts))


def parse_file_argument(text):
    source, separator, destination = text.partition("=")
    if not separator or not source or not destination:
        raise argparse.ArgumentTypeError(f"'{text}' is not SRC=DST")
    return source, destination


def main(argv=None):
    parser = argparse.ArgumentParser(description="Make a bootable FAT disk image for the aarch64 firmware.")
    parser.add_argument("--out", required=True)
    parser.add_argument("--image", required=True, help="becomes EFI/BOOT/BOOTAA64.EFI")
    parser.add_argument("--file", action="append", default=[], type=parse_file_argument, metavar="SRC=DST")
    parser.add_argument("--size-mib", type=int, default=64)
    args = parser.parse_args(argv)
    try:
        make_disk(args.out, args.image, args.file, args.size_mib)
    except DiskError as error:
        print(f"disk.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

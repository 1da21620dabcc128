#!/usr/bin/env python3
"""Makes the firmware's environment image for pflash unit 1, so that it starts our image at once (no
countdown, no distro-boot scan) and powers the machine off when the image returns.

The bank is 64 MiB; the environment is its first 0x40000 bytes: a little-endian CRC32 (zlib) of the
0x3FFFC bytes after it, then key=value NUL-terminated pairs, an empty one to end them, then zeros.
A valid environment replaces the built-in one entirely, so everything needed is set here. bootargs
become the image's LoadOptions.

    ubootenv.py --out env.fd [--bootargs TEXT]
"""

import argparse
import sys
import zlib

BANK_SIZE = 64 * 1024 * 1024
ENV_SIZE = 0x40000
CONSOLE = "pl011@9000000"
BOOT_COMMAND = ("virtio scan; load virtio 0:1 0x40400000 efi/boot/bootaa64.efi && "
                "bootefi 0x40400000 ${fdtcontroladdr}; poweroff")


class EnvImageError(Exception):
    pass


def environment(bootargs=None):
    pairs = [("bootdelay", "-2"), ("stdin", CONSOLE), ("stdout", CONSOLE), ("stderr", CONSOLE),
             ("bootcmd", BOOT_COMMAND)]
    if bootargs:
        pairs.append(("bootargs", bootargs))
    return pairs


def encode(pairs):
    """The 0x40000-byte environment area for `pairs`."""
    body = bytearray()
    for key, value in pairs:
        # A NUL would end the value early and let the rest read as further variables.
        if "\0" in key or "\0" in value or "=" in key or not key:
            raise EnvImageError(f"bad environment entry {key!r}")
        body += f"{key}={value}".encode("utf-8") + b"\0"
    body += b"\0"
    if len(body) > ENV_SIZE - 4:
        raise EnvImageError("the environment does not fit in 0x3FFFC bytes")
    body += bytes(ENV_SIZE - 4 - len(body))
    return (zlib.crc32(body) & 0xFFFFFFFF).to_bytes(4, "little") + bytes(body)


def make_environment(path, bootargs=None):
    with open(path, "wb") as out:
        out.write(encode(environment(bootargs)))
        out.truncate(BANK_SIZE)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Make the pflash environment image of the aarch64 firmware.")
    parser.add_argument("--out", required=True)
    parser.add_argument("--bootargs", help="the image's load options")
    args = parser.parse_args(argv)
    try:
        make_environment(args.out, args.bootargs)
    except EnvImageError as error:
        print(f"ubootenv.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

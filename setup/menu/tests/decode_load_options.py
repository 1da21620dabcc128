#!/usr/bin/env python3
"""Decodes the load-option variables of a variable dump, from the UEFI specification's layouts alone.

Input (argument 1, or stdin): one variable per line, "<name> <guid> <attributes hex> <data hex>".
Output: one line per variable of the global-variable GUID, in input order:
  Boot0001 var=7 attr=0x1 desc="Disk" path=file(\\EFI\\X.EFI) opt=-
  Boot0002 var=7 INVALID <reason>
  BootOrder var=7 order=0003,0000
  Timeout var=7 value=0005
  ConOut var=7 paths=01.01[0002]|file(\\x)
  Key0000 var=7 keydata=0x40000200 boot=0003 keys=0000/0042 crc=ok
  <other> var=7 len=<bytes>
"""
import re
import sys
import zlib

GLOBAL = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
OPTION = re.compile(r"^(Boot|Driver|SysPrep|PlatformRecovery)[0-9A-F]{4}$")
ORDER = re.compile(r"^(Boot|Driver|SysPrep)Order$")
KEY = re.compile(r"^Key[0-9A-F]{4}$")


def u16(data, at):
    return data[at] | data[at + 1] << 8


def u32(data, at):
    return u16(data, at) | u16(data, at + 2) << 16


def node_text(node_type, sub_type, body):
    if node_type == 4 and sub_type == 4:
        chars = [u16(body, i) for i in range(0, len(body) - 1, 2)]
        if 0 in chars:
            chars = chars[: chars.index(0)]
        return "file(%s)" % "".join(chr(c) for c in chars)
    if node_type == 4 and sub_type == 1 and len(body) == 38:
        return "hd(%d,%d,%d,%d,%d,%s)" % (u32(body, 0), u32(body, 4) | u32(body, 8) << 32,
                                          u32(body, 12) | u32(body, 16) << 32, body[36], body[37],
                                          body[20:36].hex())
    return "%02x.%02x[%s]" % (node_type, sub_type, body.hex())


def decode_path(data):
    """The first device path of a list: (text, error)."""
    nodes = []
    at = 0
    while True:
        if len(data) - at < 4:
            return None, "path runs past its list"
        node_type, sub_type, length = data[at], data[at + 1], u16(data, at + 2)
        if length < 4:
            return None, "node shorter than its header"
        if length > len(data) - at:
            return None, "node past the list"
        if node_type == 0x7F and sub_type == 0xFF:
            if length != 4:
                return None, "end node not 4 bytes"
            return ";".join(nodes) if nodes else "end", None
        nodes.append(node_text(node_type, sub_type, data[at + 4: at + length]))
        at += length


def decode_instances(data):
    """A multi-instance path: its instances joined by "|", or INVALID and the reason."""
    instances, nodes, at = [], [], 0
    while at < len(data):
        if len(data) - at < 4:
            return "INVALID path runs past its data"
        node_type, sub_type, length = data[at], data[at + 1], u16(data, at + 2)
        if length < 4 or length > len(data) - at:
            return "INVALID node length %d" % length
        if node_type == 0x7F and sub_type in (0x01, 0xFF):
            if length != 4:
                return "INVALID end node not 4 bytes"
            instances.append(";".join(nodes) if nodes else "end")
            nodes = []
            at += 4
            if sub_type == 0xFF:
                return "paths=" + "|".join(instances) if at == len(data) else "INVALID data after the end"
            continue
        nodes.append(node_text(node_type, sub_type, data[at + 4: at + length]))
        at += length
    return "INVALID no end node"


def decode_option(data):
    if len(data) <= 6:
        return "INVALID too short"
    attributes, list_length = u32(data, 0), u16(data, 4)
    if list_length == 0:
        return "INVALID empty path list"
    at = 6
    chars = []
    while True:
        if len(data) - at < 2:
            return "INVALID description not terminated"
        char = u16(data, at)
        at += 2
        if char == 0:
            break
        chars.append(char)
    if len(data) - at < list_length:
        return "INVALID path list past the data"
    path, error = decode_path(data[at: at + list_length])
    if error:
        return "INVALID " + error
    optional = data[at + list_length:]
    description = "".join(chr(c) for c in chars)
    return 'attr=0x%x desc="%s" path=%s opt=%s' % (attributes, description, path, optional.hex() or "-")


def decode_key(data, options):
    if len(data) < 10:
        return "INVALID too short"
    key_data, crc, boot = u32(data, 0), u32(data, 4), u16(data, 8)
    count = key_data >> 30
    if len(data) != 10 + 4 * count:
        return "INVALID size %d for %d keys" % (len(data), count)
    keys = ",".join("%04x/%04x" % (u16(data, 10 + 4 * i), u16(data, 12 + 4 * i)) for i in range(count))
    target = options.get("Boot%04X" % boot)
    if target is None:
        verdict = "nooption"
    else:
        verdict = "ok" if zlib.crc32(target) & 0xFFFFFFFF == crc else "bad(0x%08x)" % crc
    return "keydata=0x%x boot=%04x keys=%s crc=%s" % (key_data, boot, keys or "-", verdict)


def main():
    source = open(sys.argv[1]) if len(sys.argv) > 1 else sys.stdin
    variables = []
    for line in source:
        parts = line.split()
        if len(parts) < 3:
            continue
        name, guid, attributes = parts[0], parts[1].lower(), int(parts[2], 16)
        data = bytes.fromhex(parts[3]) if len(parts) > 3 else b""
        if guid == GLOBAL:
            variables.append((name, attributes, data))
    options = {name: data for name, _, data in variables}
    for name, attributes, data in variables:
        if OPTION.match(name):
            text = decode_option(data)
        elif ORDER.match(name):
            if len(data) % 2:
                text = "INVALID odd order size"
            else:
                text = "order=" + (",".join("%04x" % u16(data, i) for i in range(0, len(data), 2)) or "-")
        elif KEY.match(name):
            text = decode_key(data, options)
        elif name in ("ConIn", "ConOut", "ErrOut", "ConInDev", "ConOutDev", "ErrOutDev"):
            text = decode_instances(data)
        elif name in ("BootNext", "BootCurrent", "Timeout"):
            text = "value=%04x" % u16(data, 0) if len(data) == 2 else "INVALID size %d" % len(data)
        else:
            text = "len=%d" % len(data)
        print("%s var=%x %s" % (name, attributes, text))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Decodes an iSCSI Boot Firmware Table (the published iBFT format, version 1.03) from a file and prints
one line per structure. Exits 1, with the reason on stderr, when the table breaks the format: bad
signature, length or checksum, a structure of the wrong id, version or length, an offset outside the
table or overlapping another structure, a string that runs past the table, lacks its terminating zero
or lies inside a structure.

Written from the format description alone, so the tests do not check our builder with itself."""

import ipaddress
import struct
import sys

HEADER = 48
LENGTHS = {1: 18, 2: 74, 3: 102, 4: 54}
NAMES = {1: "control", 2: "initiator", 3: "nic", 4: "target"}


class Bad(Exception):
    pass


def address(raw):
    a = ipaddress.IPv6Address(raw)
    return str(a.ipv4_mapped) if a.ipv4_mapped is not None else str(a)


class Table:
    def __init__(self, data):
        self.data = data
        self.used = []  # (start, end, what) of structures and strings

    def claim(self, start, length, what):
        end = start + length
        if start < HEADER or end > len(self.data):
            raise Bad(f"{what} at {start}+{length} lies outside the table")
        for s, e, w in self.used:
            if start < e and s < end:
                raise Bad(f"{what} at {start}+{length} overlaps {w} at {s}+{e - s}")
        self.used.append((start, end, what))

    def structure(self, offset, kind, index=None):
        if offset == 0:
            raise Bad(f"{NAMES[kind]} offset is 0")
        if offset % 8:
            raise Bad(f"{NAMES[kind]} at {offset} is not 8-byte aligned")
        sid, version, length, idx, flags = struct.unpack_from("<BBHBB", self.data, offset)
        if sid != kind or version != 1:
            raise Bad(f"structure at {offset}: id {sid} version {version}, {NAMES[kind]} expected")
        if kind == 1:
            if length < 18 or (length - 10) % 4:
                raise Bad(f"control length {length}")
        elif length != LENGTHS[kind]:
            raise Bad(f"{NAMES[kind]} length {length}")
        if index is not None and idx != index:
            raise Bad(f"{NAMES[kind]} index {idx}, {index} expected")
        self.claim(offset, length, NAMES[kind])
        return length, flags

    def string(self, at, what):
        length, offset = struct.unpack_from("<HH", self.data, at)
        if length == 0 and offset == 0:
            return None
        if offset + length + 1 > len(self.data):
            raise Bad(f"{what} at {offset}+{length} runs past the table")
        if self.data[offset + length] != 0:
            raise Bad(f"{what} at {offset} has no terminating zero")
        text = self.data[offset : offset + length]
        if 0 in text:
            raise Bad(f"{what} holds a zero byte")
        self.claim(offset, length + 1, what)
        return text.decode("ascii"), offset


def decode(data):
    out = []
    if len(data) < HEADER:
        raise Bad("shorter than the header")
    sig, length, revision, checksum = struct.unpack_from("<4sIBB", data, 0)
    oem_id = data[10:16].decode("ascii")
    oem_table_id = data[16:24].decode("ascii")
    if sig != b"iBFT":
        raise Bad(f"signature {sig!r}")
    if length != len(data):
        raise Bad(f"header length {length}, file {len(data)}")
    if revision != 1:
        raise Bad(f"revision {revision}")
    if sum(data) % 256:
        raise Bad("checksum does not sum to zero")
    t = Table(data)
    out.append(f"table length={length} oem_id={oem_id} oem_table_id={oem_table_id}")

    clen, cflags = t.structure(HEADER, 1)
    extensions, initiator = struct.unpack_from("<HH", data, HEADER + 6)
    pairs = []
    for i in range((clen - 10) // 4):
        nic, target = struct.unpack_from("<HH", data, HEADER + 10 + 4 * i)
        if nic == 0 and target == 0:
            continue
        pairs.append((nic, target))
    out.append(f"control length={clen} flags={cflags} extensions={extensions} entries={len(pairs)}")

    _, iflags = t.structure(initiator, 2, 0)
    for name, at in (("isns", 6), ("slp", 22), ("radius1", 38), ("radius2", 54)):
        if any(data[initiator + at : initiator + at + 16]):
            raise Bad(f"initiator {name} server is set")
    name = t.string(initiator + 70, "initiator name")
    if name is None:
        raise Bad("no initiator name")
    out.append(f"initiator flags={iflags} name={name[0]} name_offset={name[1]}")

    for entry, (nic, target) in enumerate(pairs):
        _, nflags = t.structure(nic, 3, entry)
        b = nic
        prefix, origin = data[b + 22], data[b + 23]
        vlan, = struct.unpack_from("<H", data, b + 88)
        mac = ":".join(f"{x:02X}" for x in data[b + 90 : b + 96])
        pci, = struct.unpack_from("<H", data, b + 96)
        host = t.string(b + 98, "host name")
        out.append(
            f"nic {entry} flags={nflags} ip={address(data[b + 6 : b + 22])} prefix={prefix} origin={origin} "
            f"gateway={address(data[b + 24 : b + 40])} dns1={address(data[b + 40 : b + 56])} "
            f"dns2={address(data[b + 56 : b + 72])} dhcp={address(data[b + 72 : b + 88])} vlan={vlan} mac={mac} "
            f"pci={pci:04x} host={host[0] if host else '-'}"
        )
        _, tflags = t.structure(target, 4, entry)
        b = target
        port, = struct.unpack_from("<H", data, b + 22)
        lun = data[b + 24 : b + 32].hex()
        chap, assoc = data[b + 32], data[b + 33]
        if assoc != entry:
            raise Bad(f"target {entry} names NIC {assoc}")
        fields = []
        strings = 0
        for key, at in (("name", 34), ("chap_name", 38), ("chap_secret", 42), ("rchap_name", 46),
                        ("rchap_secret", 50)):
            s = t.string(b + at, f"target {entry} {key}")
            if s is not None:
                strings += 1
            fields.append(f"{key}={s[0] if s else '-'}")
        if chap not in (0, 1, 2):
            raise Bad(f"target {entry} CHAP type {chap}")
        out.append(
            f"target {entry} flags={tflags} ip={address(data[b + 6 : b + 22])} port={port} lun={lun} chap={chap} "
            f"nic={assoc} strings={strings} " + " ".join(fields)
        )
    return out


def main():
    data = open(sys.argv[1], "rb").read()
    try:
        lines = decode(data)
    except Bad as e:
        print(f"ibft: {e}", file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())

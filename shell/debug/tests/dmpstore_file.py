#!/usr/bin/env python3
"""An independent reader and writer of variable save files, for the tests.

A file is a sequence of records: NameSize (u32), DataSize (u32), the UCS-2 name with its terminating
zero (NameSize bytes), the vendor GUID (16 bytes, EFI layout), Attributes (u32), the data, and a CRC-32
(zlib's) of every preceding byte of the record. All integers are little-endian.

  dmpstore_file.py read FILE           prints one JSON object per record, fails on a damaged file
  dmpstore_file.py write JSON FILE     writes the records of a JSON list (see below)

A record in JSON: {"name": "Boot0001", "guid": "8be4df61-...", "attributes": 7, "data": "hex"}; for
crafted damage it may carry "name_size", "data_size" (fields written as given), "raw_name" (hex bytes in
place of the encoded name), "crc" (a CRC written as given) and the file may end with {"tail": "hex"}.
"""
import json
import struct
import sys
import uuid
import zlib


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def guid_text(raw):
    return str(uuid.UUID(bytes_le=raw))


def read_records(data):
    records = []
    offset = 0
    while offset < len(data):
        if len(data) - offset < 32:
            raise ValueError("short record at %d" % offset)
        name_size, data_size = struct.unpack_from("<II", data, offset)
        end = offset + 32 + name_size + data_size
        if end > len(data):
            raise ValueError("record at %d runs past the end" % offset)
        if name_size < 2 or name_size % 2:
            raise ValueError("bad name size at %d" % offset)
        name_raw = data[offset + 8:offset + 8 + name_size]
        name = name_raw.decode("utf-16-le")
        if not name.endswith("\0") or "\0" in name[:-1]:
            raise ValueError("name not terminated once at %d" % offset)
        at = offset + 8 + name_size
        guid = guid_text(data[at:at + 16])
        (attributes,) = struct.unpack_from("<I", data, at + 16)
        value = data[at + 20:at + 20 + data_size]
        (crc,) = struct.unpack_from("<I", data, end - 4)
        if zlib.crc32(data[offset:end - 4]) & 0xFFFFFFFF != crc:
            raise ValueError("CRC mismatch at %d" % offset)
        records.append({"name": name[:-1], "guid": guid, "attributes": attributes, "data": value.hex()})
        offset = end
    return records


def write_records(records):
    out = bytearray()
    for record in records:
        if "tail" in record:
            out += bytes.fromhex(record["tail"])
            continue
        name = bytes.fromhex(record["raw_name"]) if "raw_name" in record else (record["name"] + "\0").encode("utf-16-le")
        value = bytes.fromhex(record.get("data", ""))
        body = struct.pack("<II", record.get("name_size", len(name)), record.get("data_size", len(value)))
        body += name + guid_bytes(record["guid"]) + struct.pack("<I", record.get("attributes", 7)) + value
        crc = record.get("crc", zlib.crc32(body) & 0xFFFFFFFF)
        out += body + struct.pack("<I", crc)
    return bytes(out)


def main(argv):
    if len(argv) == 3 and argv[1] == "read":
        with open(argv[2], "rb") as handle:
            data = handle.read()
        try:
            for record in read_records(data):
                print(json.dumps(record, sort_keys=True))
        except (ValueError, UnicodeDecodeError) as problem:
            print("damaged: %s" % problem, file=sys.stderr)
            return 1
        return 0
    if len(argv) == 4 and argv[1] == "write":
        records = json.loads(argv[2])
        with open(argv[3], "wb") as handle:
            handle.write(write_records(records))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Compile a string file into an HII string package array and its string identifiers.

String file (UTF-8):

    # comment (whole line; also after a quoted text)
    language en-US "English"          the first language is the default one
    language fr-FR "Français"
    STR_HELLO                         an identifier on its own line starts a string
      en-US "Hello, %s\\r\\n"          one text per language
      fr-FR "Bonjour, "
            "%s\\r\\n"                  a quoted text alone continues the text above
    STR_ONLY_ENGLISH
      en-US "Only here"               other languages may leave a string out

Escapes inside quotes: \\r \\n \\t \\" \\\\ and \\uXXXX (four hex digits). Texts are UCS-2, so
characters above U+FFFF, surrogates and U+0000 are refused. Every string needs a text in the
default language.

Identifiers: string 1 of every package is the language's own name (the header's LanguageName
points at it), so the file's strings get 2, 3, ... in file order, the same in every language.

Output:
  --header: `inline constexpr EFI_STRING_ID` per identifier and the declaration of the array.
  --source: `const UINT8 <Name>Strings[]`: a little-endian UINT32 total length (those 4 bytes
  included), then one HII string package per language in file order (UEFI 2.10, 33.3.6), so
  HiiPublishPackages, which drops the 4-byte prefix and copies the rest, publishes every language
  from the one array. A language that lacks strings gets SIBT_SKIP1/SIBT_SKIP2 blocks for them.
The generated code includes only uefi/Base.h, so it builds inside freestanding images.

Real firmware: u-boot-qemu 2023.01 refuses a whole package list whose string package holds a skip
block (NewPackageList answers EFI_INVALID_PARAMETER), so a component that must run there should give
every string in every language of its file.

Errors are reported as "file:line: error: message" and the tool exits with status 1.
"""

import argparse
import os
import re
import struct
import sys

EFI_HII_PACKAGE_STRINGS = 0x04
SIBT_END = 0x00
SIBT_STRING_UCS2 = 0x14
SIBT_SKIP2 = 0x21
SIBT_SKIP1 = 0x22
LANGUAGE_NAME_ID = 1
# Header, HdrSize, StringInfoOffset, LanguageWindow[16], LanguageName; then the language text.
STRING_PACKAGE_FIXED_SIZE = 4 + 4 + 4 + 32 + 2
MAX_PACKAGE_LENGTH = (1 << 24) - 1

IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
LANGUAGE_TAG = re.compile(r"[A-Za-z]{2,8}(-[A-Za-z0-9]{1,8})*\Z")
ESCAPES = {"r": "\r", "n": "\n", "t": "\t", '"': '"', "\\": "\\"}


class StringFileError(Exception):
    def __init__(self, path, line, message):
        super().__init__(f"{path}:{line}: error: {message}")


class Entry:
    def __init__(self, name, line):
        self.name = name
        self.line = line
        self.texts = {}        # language -> text
        self.text_lines = {}   # language -> line of its first text
        self.last_language = None


class StringFile:
    def __init__(self):
        self.languages = []    # (tag, display name) in file order
        self.entries = []


def split_quoted(path, number, text, start):
    """Decodes the quoted text beginning at text[start] ('"'); returns (value, rest after the quote)."""
    out = []
    i = start + 1
    while i < len(text):
        ch = text[i]
        if ch == '"':
            return "".join(out), text[i + 1:]
        if ch == "\\":
            if i + 1 >= len(text):
                break
            code = text[i + 1]
            if code in ESCAPES:
                out.append(ESCAPES[code])
                i += 2
                continue
            if code == "u":
                digits = text[i + 2:i + 6]
                if len(digits) != 4 or not all(c in "0123456789abcdefABCDEF" for c in digits):
                    raise StringFileError(path, number, f"bad escape '\\u{digits}': \\u needs four hex digits")
                value = int(digits, 16)
                if value == 0:
                    raise StringFileError(path, number, "bad escape '\\u0000': a string cannot hold U+0000")
                if 0xD800 <= value <= 0xDFFF:
                    raise StringFileError(path, number, f"bad escape '\\u{digits}': surrogates are not UCS-2")
                out.append(chr(value))
                i += 6
                continue
            raise StringFileError(path, number, f"bad escape '\\{code}'")
        if ord(ch) > 0xFFFF:
            raise StringFileError(path, number, f"character U+{ord(ch):X} is outside UCS-2")
        out.append(ch)
        i += 1
    raise StringFileError(path, number, "unterminated quoted text")


def check_tail(path, number, rest):
    rest = rest.strip()
    if rest and not rest.startswith("#"):
        raise StringFileError(path, number, f"unexpected text after the quoted text: '{rest}'")


def parse(path, data):
    """Parses the bytes of a string file; raises StringFileError at the first fault."""
    result = StringFile()
    names = {}
    entry = None
    try:
        source = data.decode("utf-8")
    except UnicodeDecodeError as error:
        line = data[:error.start].count(b"\n") + 1
        raise StringFileError(path, line, "the file is not valid UTF-8") from None
    if source.startswith("\ufeff"):
        source = source[1:]

    def finish(current):
        if current is not None and result.languages and result.languages[0][0] not in current.texts:
            raise StringFileError(path, current.line,
                                  f"{current.name} has no text in the default language {result.languages[0][0]}")

    for number, line in enumerate(source.split("\n"), start=1):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        if stripped.startswith('"'):
            if entry is None or entry.last_language is None:
                raise StringFileError(path, number, "continued text without a text line above it")
            value, rest = split_quoted(path, number, stripped, 0)
            check_tail(path, number, rest)
            entry.texts[entry.last_language] += value
            continue
        word, remainder = re.match(r'([^\s"]+)\s*(.*)\Z', stripped).groups()
        if word == "language":
            if entry is not None:
                raise StringFileError(path, number, "languages must be declared before the first string")
            tag, rest = re.match(r'([^\s"]*)\s*(.*)\Z', remainder).groups()
            if not LANGUAGE_TAG.match(tag):
                raise StringFileError(path, number, f"bad language tag '{tag}'")
            if any(tag == known for known, _ in result.languages):
                raise StringFileError(path, number, f"language {tag} declared twice")
            if not rest.startswith('"'):
                raise StringFileError(path, number, f"language {tag} needs its name in quotes")
            display, tail = split_quoted(path, number, rest, 0)
            check_tail(path, number, tail)
            if not display:
                raise StringFileError(path, number, f"language {tag} has an empty name")
            result.languages.append((tag, display))
            continue
        if not remainder or remainder.startswith("#"):
            if not IDENTIFIER.match(word):
                raise StringFileError(path, number, f"bad identifier '{word}'")
            if not result.languages:
                raise StringFileError(path, number, "no language declared before the first string")
            if word in names:
                raise StringFileError(path, number,
                                      f"duplicate identifier {word} (first defined at line {names[word]})")
            finish(entry)
            names[word] = number
            entry = Entry(word, number)
            result.entries.append(entry)
            continue
        if not remainder.startswith('"'):
            raise StringFileError(path, number, f"expected a language and a quoted text, got '{stripped}'")
        if entry is None:
            raise StringFileError(path, number, "text before the first identifier")
        if word not in (tag for tag, _ in result.languages):
            raise StringFileError(path, number, f"unknown language '{word}' in {entry.name}")
        if word in entry.texts:
            raise StringFileError(path, number,
                                  f"{entry.name} has two texts in {word} (first at line {entry.text_lines[word]})")
        value, rest = split_quoted(path, number, remainder, 0)
        check_tail(path, number, rest)
        entry.texts[word] = value
        entry.text_lines[word] = number
        entry.last_language = word
    finish(entry)
    if not result.languages:
        raise StringFileError(path, 1, "no language declared")
    if len(result.entries) + LANGUAGE_NAME_ID > 0xFFFF:
        raise StringFileError(path, 1, "too many strings for 16-bit string identifiers")
    return result


def ucs2(text):
    return text.encode("utf-16-le") + b"\0\0"


def skip_blocks(count):
    out = bytearray()
    while count > 0:
        if count <= 0xFF:
            out += struct.pack("<BB", SIBT_SKIP1, count)
            count = 0
        else:
            step = min(count, 0xFFFF)
            out += struct.pack("<BH", SIBT_SKIP2, step)
            count -= step
    return bytes(out)


def string_package(path, tag, display, entries):
    """One EFI_HII_STRING_PACKAGE_HDR and its string blocks for language `tag`."""
    language = tag.encode("ascii") + b"\0"
    header_size = STRING_PACKAGE_FIXED_SIZE + len(language)
    blocks = bytearray([SIBT_STRING_UCS2]) + ucs2(display)
    pending = 0
    for entry in entries:
        if tag not in entry.texts:
            pending += 1
            continue
        blocks += skip_blocks(pending)
        pending = 0
        blocks += bytes([SIBT_STRING_UCS2]) + ucs2(entry.texts[tag])
    # Strings missing at the end need no skip: SIBT_END leaves them undefined all the same.
    blocks.append(SIBT_END)
    length = header_size + len(blocks)
    if length > MAX_PACKAGE_LENGTH:
        raise StringFileError(path, 1, f"the {tag} package is larger than 16 MiB")
    header = struct.pack("<III", length | (EFI_HII_PACKAGE_STRINGS << 24), header_size, header_size)
    header += bytes(32) + struct.pack("<H", LANGUAGE_NAME_ID) + language
    return header + bytes(blocks)


def package_array(path, strings):
    body = b"".join(string_package(path, tag, display, strings.entries) for tag, display in strings.languages)
    return struct.pack("<I", 4 + len(body)) + body


def render_header(name, source_name, strings):
    lines = [
        f"// Generated from {source_name} by tools/strgen.py; edit the string file instead.",
        "#pragma once",
        '#include "uefi/Base.h"',
        "",
        "typedef UINT16 EFI_STRING_ID;",
        "",
        "// String 1 of every language is that language's name.",
    ]
    for index, entry in enumerate(strings.entries):
        lines.append(f"inline constexpr EFI_STRING_ID {entry.name} = {index + LANGUAGE_NAME_ID + 1};")
    languages = ";".join(tag for tag, _ in strings.languages)
    lines += [
        "",
        f"// UINT32 total length, then one HII string package per language ({languages}).",
        f"extern const UINT8 {name}Strings[];",
        "",
    ]
    return "\n".join(lines)


def render_array(symbol, data):
    """Lines of a `const UINT8 symbol[]` definition holding the bytes, sixteen to a line."""
    lines = [f"const UINT8 {symbol}[] = {{"]
    for offset in range(0, len(data), 16):
        lines.append("    " + " ".join(f"0x{byte:02X}," for byte in data[offset:offset + 16]))
    lines.append("};")
    return lines


def render_source(name, header_name, source_name, data):
    lines = [
        f"// Generated from {source_name} by tools/strgen.py; edit the string file instead.",
        f'#include "{header_name}"',
        "",
    ]
    lines += render_array(f"{name}Strings", data) + [""]
    return "\n".join(lines)


def write_if_changed(path, text):
    # Unchanged outputs keep their time stamps, so nothing that includes them rebuilds.
    try:
        with open(path, encoding="utf-8") as existing:
            if existing.read() == text:
                return
    except OSError:
        pass
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(temporary, path)


def parse_command_line(argv, description, input_help, name_help, extra=()):
    """The generators' shared command line: an input, --name, --header, --source and the (flag, help) extras."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("input", help=input_help)
    for flag, text in extra:
        parser.add_argument(flag, required=True, help=text)
    parser.add_argument("--name", required=True, help=name_help)
    parser.add_argument("--header", required=True, help="C++ header to write")
    parser.add_argument("--source", required=True, help="C++ source to write")
    args = parser.parse_args(argv)
    if not IDENTIFIER.match(args.name):
        parser.error(f"--name must be a C identifier, not '{args.name}'")
    return args


def read_files(*paths):
    """The bytes of each file, or None after saying on stderr which one cannot be read."""
    contents = []
    for path in paths:
        try:
            with open(path, "rb") as handle:
                contents.append(handle.read())
        except OSError as error:
            print(f"{path}: error: {error.strerror}", file=sys.stderr)
            return None
    return contents


def main(argv=None):
    args = parse_command_line(argv, "Compile a string file into an HII string package.", "string file",
                              "package name: the array is <Name>Strings")
    contents = read_files(args.input)
    if contents is None:
        return 1
    data, = contents
    try:
        strings = parse(args.input, data)
        array = package_array(args.input, strings)
    except StringFileError as error:
        print(error, file=sys.stderr)
        return 1
    source_name = os.path.basename(args.input)
    write_if_changed(args.header, render_header(args.name, source_name, strings))
    write_if_changed(args.source, render_source(args.name, os.path.basename(args.header), source_name, array))
    return 0


if __name__ == "__main__":
    sys.exit(main())

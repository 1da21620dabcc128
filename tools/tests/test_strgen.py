#!/usr/bin/env python3
"""The string package compiler's diagnostics, and layouts the sample file does not reach."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TOOLS)
import strgen  # noqa: E402

HEAD = 'language en-US "English"\nlanguage fr-FR "Fran\u00e7ais"\n'

# (case, file text, expected line, expected message fragment)
ERRORS = [
    ("unknown language", HEAD + 'STR_A\n  de-DE "Hallo"\n', 4, "unknown language 'de-DE' in STR_A"),
    ("duplicate identifier", HEAD + 'STR_A\n  en-US "a"\nSTR_A\n  en-US "b"\n', 5,
     "duplicate identifier STR_A (first defined at line 3)"),
    ("missing default language", HEAD + 'STR_A\n  fr-FR "seulement"\nSTR_B\n  en-US "b"\n', 3,
     "STR_A has no text in the default language en-US"),
    ("missing default language at the end", HEAD + 'STR_A\n  fr-FR "seulement"\n', 3,
     "STR_A has no text in the default language en-US"),
    ("bad escape", HEAD + 'STR_A\n  en-US "a\\qb"\n', 4, "bad escape '\\q'"),
    ("short unicode escape", HEAD + 'STR_A\n  en-US "\\u12"\n', 4, "\\u needs four hex digits"),
    ("unicode escape of NUL", HEAD + 'STR_A\n  en-US "\\u0000"\n', 4, "cannot hold U+0000"),
    ("surrogate escape", HEAD + 'STR_A\n  en-US "\\uD800"\n', 4, "surrogates are not UCS-2"),
    ("character beyond UCS-2", HEAD + 'STR_A\n  en-US "\U0001F600"\n', 4, "U+1F600 is outside UCS-2"),
    ("unterminated text", HEAD + 'STR_A\n  en-US "open\n', 4, "unterminated quoted text"),
    ("backslash at the end", HEAD + 'STR_A\n  en-US "open\\\n', 4, "unterminated quoted text"),
    ("text after the quotes", HEAD + 'STR_A\n  en-US "a" b\n', 4, "unexpected text after the quoted text"),
    ("two texts in one language", HEAD + 'STR_A\n  en-US "a"\n  en-US "b"\n', 5,
     "STR_A has two texts in en-US (first at line 4)"),
    ("text before any identifier", HEAD + '  en-US "a"\n', 3, "text before the first identifier"),
    ("continuation without a text", HEAD + 'STR_A\n  "a"\n', 4, "continued text without a text line"),
    ("no language", 'STR_A\n  en-US "a"\n', 1, "no language declared before the first string"),
    ("empty file", '# nothing\n', 1, "no language declared"),
    ("language after strings", HEAD + 'STR_A\n  en-US "a"\nlanguage de-DE "Deutsch"\n', 5,
     "languages must be declared before the first string"),
    ("language twice", HEAD + 'language en-US "Again"\n', 3, "language en-US declared twice"),
    ("language without a name", 'language en-US\n', 1, "language en-US needs its name in quotes"),
    ("bad language tag", 'language en_US "English"\n', 1, "bad language tag 'en_US'"),
    ("bad identifier", HEAD + '9LIVES\n  en-US "a"\n', 3, "bad identifier '9LIVES'"),
]


def blocks_of(package):
    """Blocks (type, skip count or None) and the id each text lands on, decoded from one string package."""
    header_size = struct.unpack_from("<I", package, 8)[0]
    offset, string_id, types, texts = header_size, 1, [], {}
    while True:
        kind = package[offset]
        offset += 1
        types.append((kind, None))
        if kind == 0x00:
            return types, texts
        if kind == 0x14:
            end = offset
            while package[end:end + 2] != b"\0\0":
                end += 2
            texts[string_id] = package[offset:end].decode("utf-16-le")
            offset, string_id = end + 2, string_id + 1
        elif kind == 0x22:
            types[-1] = (kind, package[offset])
            string_id += package[offset]
            offset += 1
        elif kind == 0x21:
            types[-1] = (kind, struct.unpack_from("<H", package, offset)[0])
            string_id += types[-1][1]
            offset += 2
        else:
            raise AssertionError(f"unexpected block {kind:#x}")


def packages_of(array):
    total = struct.unpack_from("<I", array, 0)[0]
    assert total == len(array)
    offset, packages = 4, []
    while offset < total:
        length = struct.unpack_from("<I", array, offset)[0] & 0xFFFFFF
        packages.append(array[offset:offset + length])
        offset += length
    return packages


class Diagnostics(unittest.TestCase):
    def test_errors_name_file_and_line(self):
        for case, text, line, fragment in ERRORS:
            with self.subTest(case):
                with self.assertRaises(strgen.StringFileError) as caught:
                    strgen.parse("x.strings", text.encode("utf-8"))
                self.assertIn(f"x.strings:{line}: error: ", str(caught.exception))
                self.assertIn(fragment, str(caught.exception))

    def test_invalid_utf8_names_its_line(self):
        with self.assertRaises(strgen.StringFileError) as caught:
            strgen.parse("x.strings", HEAD.encode() + b'STR_A\n  en-US "\xff"\n')
        self.assertIn("x.strings:4: error: the file is not valid UTF-8", str(caught.exception))

    def test_command_line_fails_with_the_message_and_writes_nothing(self):
        with tempfile.TemporaryDirectory() as work:
            source = os.path.join(work, "Bad.strings")
            with open(source, "w", encoding="utf-8") as out:
                out.write(HEAD + 'STR_A\n  xx-XX "?"\n')
            header, code = os.path.join(work, "BadStrings.h"), os.path.join(work, "BadStrings.cpp")
            run = subprocess.run([sys.executable, os.path.join(TOOLS, "strgen.py"), "--name", "Bad",
                                  "--header", header, "--source", code, source],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertIn(f"{source}:4: error: unknown language 'xx-XX'", run.stderr)
            self.assertFalse(os.path.exists(header) or os.path.exists(code))


class Layout(unittest.TestCase):
    def test_long_gaps_use_skip2_and_ids_stay_aligned(self):
        lines = [HEAD]
        for index in range(300):
            lines.append(f'S{index}\n  en-US "e{index}"\n')
        lines.append('S_LAST\n  en-US "last"\n  fr-FR "dernier"\n')
        strings = strgen.parse("x.strings", "".join(lines).encode("utf-8"))
        english, french = packages_of(strgen.package_array("x.strings", strings))
        types, texts = blocks_of(french)
        self.assertEqual(types, [(0x14, None), (0x21, 300), (0x14, None), (0x00, None)])
        self.assertEqual(texts, {1: "Fran\u00e7ais", 302: "dernier"})
        _, english_texts = blocks_of(english)
        self.assertEqual(english_texts[302], "last")
        self.assertEqual(english_texts[2], "e0")

    def test_skip1_covers_up_to_255(self):
        for gap, expected in [(1, [0x22]), (255, [0x22]), (256, [0x21])]:
            with self.subTest(gap=gap):
                self.assertEqual(strgen.skip_blocks(gap)[0:1], bytes(expected))

    def test_gap_beyond_skip2_range_splits(self):
        blocks = strgen.skip_blocks(0x10000 + 5)
        self.assertEqual(blocks, bytes([0x21, 0xFF, 0xFF, 0x22, 0x06]))

    def test_continuation_lines_join_and_comments_are_ignored(self):
        text = HEAD + '# c\nSTR_A   # trailing comment\n  en-US "one, "  # c\n        "two"\n'
        strings = strgen.parse("x.strings", text.encode("utf-8"))
        self.assertEqual(strings.entries[0].texts, {"en-US": "one, two"})

    def test_header_names_and_array_length(self):
        strings = strgen.parse("x.strings", (HEAD + 'STR_A\n  en-US "a"\nSTR_B\n  en-US "b"\n').encode())
        header = strgen.render_header("Demo", "x.strings", strings)
        self.assertIn("inline constexpr EFI_STRING_ID STR_A = 2;", header)
        self.assertIn("inline constexpr EFI_STRING_ID STR_B = 3;", header)
        self.assertIn("extern const UINT8 DemoStrings[];", header)
        array = strgen.package_array("x.strings", strings)
        self.assertEqual(struct.unpack_from("<I", array)[0], len(array))


if __name__ == "__main__":
    unittest.main()

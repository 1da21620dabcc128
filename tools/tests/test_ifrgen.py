#!/usr/bin/env python3
"""The form compiler: its packages read back by a decoder of the IFR tables written here, and its diagnostics."""

import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.dirname(TOOLS)
sys.path.insert(0, TOOLS)
import ifrgen  # noqa: E402
import strgen  # noqa: E402

PLATFORM_SETUP_CLASS = uuid.UUID("93039971-8545-4B04-B45E-32EB8326040E")
EXTENSION_OPS = uuid.UUID("0F0B1735-87A0-4193-B266-538C38AF48CE")


def guid_at(data, offset):
    return uuid.UUID(bytes_le=bytes(data[offset:offset + 16]))


def question(op):
    prompt, help_, qid, store, offset, flags = struct.unpack_from("<HHHHHB", op, 2)
    return {"prompt": prompt, "help": help_, "id": qid, "store": store, "offset": offset, "flags": flags}


def value_of(op, at, size_code):
    size = 1 << size_code
    return int.from_bytes(op[at:at + size], "little")


def decode_op(op):
    """Fields of one opcode, from the UEFI IFR opcode tables."""
    code = op[0]
    if code == 0x0E:
        count = op[22] & 3
        return ("formset", {"guid": guid_at(op, 2), "title": struct.unpack_from("<H", op, 18)[0],
                            "help": struct.unpack_from("<H", op, 20)[0],
                            "classes": [guid_at(op, 23 + 16 * i) for i in range(count)]})
    if code == 0x24:
        name = bytes(op[22:]).split(b"\0")[0].decode("ascii")
        store_id, size = struct.unpack_from("<HH", op, 18)
        return ("varstore", {"guid": guid_at(op, 2), "id": store_id, "size": size, "name": name})
    if code == 0x26:
        store_id, = struct.unpack_from("<H", op, 2)
        attributes, size = struct.unpack_from("<IH", op, 20)
        return ("efivarstore", {"id": store_id, "guid": guid_at(op, 4), "attributes": attributes, "size": size,
                                "name": bytes(op[26:]).split(b"\0")[0].decode("ascii")})
    if code == 0x5C:
        name, default_id = struct.unpack_from("<HH", op, 2)
        return ("defaultstore", {"name": name, "id": default_id})
    if code == 0x01:
        form_id, title = struct.unpack_from("<HH", op, 2)
        return ("form", {"id": form_id, "title": title})
    if code == 0x1C:
        return ("string", dict(question(op), min=op[13], max=op[14], string_flags=op[15]))
    if code == 0x08:
        low, high = struct.unpack_from("<HH", op, 13)
        return ("password", dict(question(op), min=low, max=high))
    if code == 0x5F:
        fields = {"guid": guid_at(op, 2)}
        if fields["guid"] == EXTENSION_OPS and op[18] == 0:
            fields["label"] = struct.unpack_from("<H", op, 19)[0]
        elif fields["guid"] == EXTENSION_OPS and op[18] in (3, 4):
            fields["class" if op[18] == 3 else "subclass"] = struct.unpack_from("<H", op, 19)[0]
        elif fields["guid"] == EXTENSION_OPS and op[18] == 1:
            title, line = struct.unpack_from("<HH", op, 19)
            fields["banner"] = (title, line, op[23])
        return ("guid", fields)
    if code == 0x0C:
        fields = question(op)
        if len(op) == 15:
            fields["config"] = struct.unpack_from("<H", op, 13)[0]
        return ("action", fields)
    if code == 0x0F:
        fields = question(op)
        fields["form"] = struct.unpack_from("<H", op, 13)[0]
        if len(op) >= 33:
            fields["formset"] = guid_at(op, 17)
        return ("ref", fields)
    if code == 0x06:
        return ("checkbox", dict(question(op), checkbox_flags=op[13]))
    if code in (0x07, 0x05):
        size_code = op[13] & 3
        size = 1 << size_code
        low, high, step = (value_of(op, 14 + i * size, size_code) for i in range(3))
        return ("numeric" if code == 0x07 else "oneof",
                dict(question(op), size=size, display=op[13] & 0x30, min=low, max=high, step=step))
    if code == 0x23:
        return ("orderedlist", dict(question(op), containers=op[13], list_flags=op[14]))
    if code == 0x09:
        text, flags, kind = struct.unpack_from("<HBB", op, 2)
        return ("option", {"text": text, "flags": flags, "type": kind, "value": value_of(op, 6, kind)})
    if code == 0x5B:
        default_id, kind = struct.unpack_from("<HB", op, 2)
        return ("default", {"store": default_id, "type": kind,
                            "value": value_of(op, 5, kind if kind < 4 else 0)})
    if code == 0x02:
        prompt, help_ = struct.unpack_from("<HH", op, 2)
        return ("subtitle", {"prompt": prompt, "help": help_, "flags": op[6]})
    if code == 0x03:
        prompt, help_, two = struct.unpack_from("<HHH", op, 2)
        return ("text", {"prompt": prompt, "help": help_, "text": two})
    if code == 0x12:
        qid, value = struct.unpack_from("<HH", op, 2)
        return ("eq_id_val", {"id": qid, "value": value})
    if code == 0x13:
        return ("eq_id_id", dict(zip(("id", "other"), struct.unpack_from("<HH", op, 2))))
    if code == 0x14:
        qid, count = struct.unpack_from("<HH", op, 2)
        return ("eq_id_val_list", {"id": qid, "values": list(struct.unpack_from(f"<{count}H", op, 6))})
    if code in (0x10, 0x11):
        return ("nosubmitif" if code == 0x10 else "inconsistentif", {"error": struct.unpack_from("<H", op, 2)[0]})
    if code == 0x63:
        warning, timeout = struct.unpack_from("<HB", op, 2)
        return ("warningif", {"warning": warning, "timeout": timeout})
    if code == 0x1D:
        return ("refresh", {"interval": op[2]})
    if code == 0x0D:
        prompt, help_, default_id = struct.unpack_from("<HHH", op, 2)
        return ("resetbutton", {"prompt": prompt, "help": help_, "store": default_id})
    names = {0x0A: "suppressif", 0x19: "grayoutif", 0x1E: "disableif", 0x15: "and", 0x16: "or", 0x17: "not",
             0x46: "true", 0x47: "false", 0x29: "end"}
    if code in names:
        return (names[code], {})
    raise AssertionError(f"unknown opcode {code:#x}")


def walk(package):
    """(depth, name, fields) per opcode of a forms package; checks lengths and that every scope closes."""
    header, = struct.unpack_from("<I", package, 0)
    assert header >> 24 == 0x02, "not a forms package"
    assert header & 0xFFFFFF == len(package), "package length differs from its bytes"
    offset, depth, out = 4, 0, []
    while offset < len(package):
        length = package[offset + 1] & 0x7F
        scope = package[offset + 1] & 0x80
        assert length >= 2 and offset + length <= len(package), f"bad length at {offset}"
        name, fields = decode_op(package[offset:offset + length])
        if name == "end":
            depth -= 1
            assert depth >= 0, "end without a scope"
        out.append((depth, name, fields))
        if scope:
            depth += 1
        offset += length
    assert depth == 0, "a scope never closes"
    return out


def array_of(source, symbol):
    match = re.search(r"const UINT8 " + symbol + r"\[\] = \{(.*?)\};", source, re.S)
    return bytes(int(x, 16) for x in re.findall(r"0x([0-9A-F]{2})", match.group(1)))


def unwrap(array):
    """The package bytes of an array with its UINT32 length prefix."""
    prefix, = struct.unpack_from("<I", array, 0)
    assert prefix == len(array), "length prefix differs from the array"
    return array[4:]


def run_tool(form, strings, work):
    form_path, strings_path = os.path.join(work, "T.form"), os.path.join(work, "T.strings")
    with open(form_path, "w", encoding="utf-8") as out:
        out.write(form)
    with open(strings_path, "w", encoding="utf-8") as out:
        out.write(strings)
    header, source = os.path.join(work, "TForms.h"), os.path.join(work, "TForms.cpp")
    run = subprocess.run([sys.executable, os.path.join(TOOLS, "ifrgen.py"), "--strings", strings_path, "--name", "T",
                          "--header", header, "--source", source, form_path], capture_output=True, text=True)
    return run, header, source


STRINGS = 'language en-US "English"\nlanguage fr-FR "Fran\u00e7ais"\n' + "".join(
    f'{name}\n  en-US "{name.lower()}"\n' for name in
    ["STR_TITLE", "STR_HELP", "STR_FORM", "STR_A", "STR_B", "STR_C", "STR_ERR", "STR_OPT1", "STR_OPT2", "STR_STD"])
# STR_TITLE = 2 ... STR_STD = 11
S = {name: i + 2 for i, name in enumerate(
    ["STR_TITLE", "STR_HELP", "STR_FORM", "STR_A", "STR_B", "STR_C", "STR_ERR", "STR_OPT1", "STR_OPT2", "STR_STD"])}

EVERY_KIND = """\
formset SET guid=11111111-2222-3333-4444-555555555555 title=STR_TITLE help=STR_HELP class=platform-setup
    class=66666666-7777-8888-9999-AAAAAAAAAAAA
  class value=4
  subclass value=3
  defaultstore STANDARD id=0 prompt=STR_STD
  varstore DATA id=2 name=Data guid=SET size=64
  efivarstore NV id=3 guid=SET size=4 attributes=7
  form MAIN id=1 title=STR_FORM
    subtitle prompt=STR_A
    text prompt=STR_A help=STR_B text=STR_C
    checkbox FLAG id=10 prompt=STR_A help=STR_B varstore=DATA offset=0 flags=callback,reset-required default=1
    numeric COUNT id=11 prompt=STR_A varstore=DATA offset=2 size=2 min=1 max=500 step=5 display=hex
      default value=7 store=STANDARD
    suppressif FLAG == 1 and not (COUNT in (3, 4) or COUNT != FLAG)
      oneof CHOICE id=12 prompt=STR_A varstore=DATA offset=4 size=4
        option text=STR_OPT1 value=1
        option text=STR_OPT2 value=0x10000 default=1
        inconsistentif error=STR_ERR CHOICE == 1
    grayoutif true
      string NAME id=13 prompt=STR_A varstore=DATA offset=8 min=1 max=20 multiline=1
    password SECRET id=14 prompt=STR_A varstore=NV offset=0 min=0 max=2
      nosubmitif error=STR_ERR false
      warningif warning=STR_ERR timeout=5 SECRET == 0
    orderedlist ORDER id=15 prompt=STR_A varstore=DATA offset=48 size=1 containers=4
      option text=STR_OPT1 value=2
      option text=STR_OPT2 value=3
    goto TO_OTHER id=16 form=OTHER prompt=STR_B flags=callback
    label LIST_START number=0x1000
    label LIST_END number=0xFFFF
    resetbutton prompt=STR_C store=STANDARD
    banner title=STR_B line=2 align=right
  form OTHER id=2 title=STR_FORM
    action APPLY id=17 prompt=STR_C help=STR_B flags=callback config=STR_C
      refresh interval=3
    string TYPED id=18 prompt=STR_A varstore=none offset=0 min=0 max=19 flags=callback
"""


class PlatformSetupForm(unittest.TestCase):
    """The resolution form as the driver publishes it."""

    def setUp(self):
        with open(os.path.join(SOURCE, "platform/settings/PlatformSetup.form"), "rb") as f:
            form = f.read()
        strings_path = os.path.join(SOURCE, "platform/settings/PlatformSetup.strings")
        with open(strings_path, "rb") as f:
            strings = f.read()
        self.strings, self.compiler, forms, self.string_array = ifrgen.compile_files("PlatformSetup.form", form,
                                                                                     strings_path, strings)
        self.ops = walk(unwrap(forms))
        self.ids = {entry.name: index + 2 for index, entry in enumerate(self.strings.entries)}

    def test_opcodes_and_fields(self):
        formset = uuid.UUID("7235C51C-0C80-4CAB-87AC-3B084A6304B1")
        s = self.ids
        expected = [
            (0, "formset", {"guid": formset, "title": s["STR_FORMSET_TITLE"], "help": s["STR_FORMSET_HELP"],
                            "classes": [PLATFORM_SETUP_CLASS]}),
            (1, "varstore", {"guid": formset, "id": 1, "size": 36, "name": "MainFormState"}),
            (1, "form", {"id": 1, "title": s["STR_MAIN_FORM_TITLE"]}),
            (2, "string", {"prompt": s["STR_CURRENT_RESOLUTION"], "help": s["STR_CURRENT_RESOLUTION_HELP"], "id": 1,
                           "store": 1, "offset": 0, "flags": 0x01, "min": 0, "max": 16, "string_flags": 0}),
            (2, "guid", {"guid": EXTENSION_OPS, "label": 1}),
            (2, "action", {"prompt": s["STR_COMMIT"], "help": s["STR_COMMIT"], "id": 3, "store": 0, "offset": 0,
                           "flags": 0x04, "config": 0}),
            (2, "action", {"prompt": s["STR_DISCARD"], "help": s["STR_DISCARD"], "id": 4, "store": 0, "offset": 0,
                           "flags": 0x04, "config": 0}),
            (1, "end", {}),
            (0, "end", {}),
        ]
        self.assertEqual(self.ops, expected)

    def test_strings_the_form_names_hold_their_texts(self):
        package = unwrap(self.string_array)
        header_size, = struct.unpack_from("<I", package, 4)
        self.assertEqual(package[46:header_size], b"en-US\0")
        texts, at, sid = {}, header_size, 1
        while package[at] == 0x14:
            end = at + 1
            while package[end:end + 2] != b"\0\0":
                end += 2
            texts[sid] = package[at + 1:end].decode("utf-16-le")
            at, sid = end + 2, sid + 1
        self.assertEqual(package[at], 0x00)
        self.assertEqual(texts[self.ids["STR_FORMSET_TITLE"]], "Zelk Platform Configuration")
        self.assertEqual(texts[self.ids["STR_MAIN_FORM_TITLE"]], "Zelk Settings")
        self.assertTrue(texts[self.ids["STR_CURRENT_RESOLUTION_HELP"]].endswith("wrt. the video RAM size."))

    def test_header_names_the_ids_the_driver_uses(self):
        constants = {name: value for _, name, value in self.compiler.constants}
        self.assertEqual(constants["RESOLUTION_LIST_LABEL"], "1")
        self.assertEqual(constants["COMMIT_QUESTION_ID"], "3")
        self.assertEqual(constants["PlatformConfigPathId"], "D9DCC5DF-4007-435E-9098-8970935504B2")


class EveryKind(unittest.TestCase):
    def setUp(self):
        with tempfile.TemporaryDirectory() as work:
            run, header, source = run_tool(EVERY_KIND, STRINGS, work)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(source, encoding="utf-8") as f:
                code = f.read()
            with open(header, encoding="utf-8") as f:
                self.header = f.read()
        self.ops = walk(unwrap(array_of(code, "TForms")))
        strings = unwrap(array_of(code, "TStrings"))
        first = struct.unpack_from("<I", strings, 0)[0] & 0xFFFFFF
        self.languages = [strings[46:52], strings[first + 46:first + 52]]

    def find(self, name, **match):
        for depth, op, fields in self.ops:
            if op == name and all(fields.get(k) == v for k, v in match.items()):
                return depth, fields
        self.fail(f"no {name} {match}")

    def test_questions(self):
        # (opcode, question id, fields that must hold)
        table = [
            ("checkbox", 10, {"store": 2, "offset": 0, "flags": 0x14, "checkbox_flags": 1}),
            ("numeric", 11, {"offset": 2, "size": 2, "display": 0x20, "min": 1, "max": 500, "step": 5}),
            ("oneof", 12, {"offset": 4, "size": 4, "min": 0, "max": 0, "step": 0}),
            ("string", 13, {"offset": 8, "min": 1, "max": 20, "string_flags": 1}),
            ("password", 14, {"store": 3, "min": 0, "max": 2}),
            ("orderedlist", 15, {"offset": 48, "containers": 4}),
            ("ref", 16, {"form": 2, "flags": 0x04, "store": 0}),
            ("action", 17, {"config": S["STR_C"], "help": S["STR_B"]}),
            ("string", 18, {"store": 0, "offset": 0, "max": 19}),
        ]
        for op, qid, fields in table:
            with self.subTest(op):
                _, found = self.find(op, id=qid)
                for key, value in fields.items():
                    self.assertEqual(found[key], value, key)

    def test_options_defaults_and_stores(self):
        self.assertEqual(self.find("option", value=0x10000)[1], {"text": S["STR_OPT2"], "flags": 0x10, "type": 2,
                                                                 "value": 0x10000})
        self.assertEqual(self.find("option", value=2)[1]["type"], 0)
        self.assertEqual(self.find("default")[1], {"store": 0, "type": 1, "value": 7})
        self.assertEqual(self.find("efivarstore")[1]["attributes"], 7)
        self.assertEqual(self.find("defaultstore")[1], {"name": S["STR_STD"], "id": 0})
        self.assertEqual(self.find("resetbutton")[1]["store"], 0)
        self.assertEqual(self.find("refresh")[1], {"interval": 3})
        self.assertEqual(self.find("formset")[1]["classes"],
                         [PLATFORM_SETUP_CLASS, uuid.UUID("66666666-7777-8888-9999-AAAAAAAAAAAA")])

    def test_condition_is_postfix_and_scopes_nest(self):
        names = [(d, op) for d, op, _ in self.ops]
        start = names.index((2, "suppressif"))
        # FLAG == 1 and not (COUNT in (3, 4) or COUNT != FLAG)
        self.assertEqual([op for _, op, _ in self.ops[start + 1:start + 8]],
                         ["eq_id_val", "eq_id_val_list", "eq_id_id", "not", "or", "not", "and"])
        self.assertEqual(self.ops[start + 2][2], {"id": 11, "values": [3, 4]})
        self.assertEqual(self.ops[start + 3][2], {"id": 11, "other": 10})
        self.assertEqual(self.ops[start + 8][:2], (3, "oneof"))
        inconsistent = self.find("inconsistentif")
        self.assertEqual(inconsistent[0], 4)
        self.assertEqual(self.find("warningif")[1], {"warning": S["STR_ERR"], "timeout": 5})

    def test_labels_and_header(self):
        self.assertEqual(self.find("guid", label=0x1000)[0], 2)
        self.assertEqual(self.find("guid", label=0xFFFF)[0], 2)
        for line in ["inline constexpr EFI_QUESTION_ID CHOICE = 12;", "inline constexpr UINT16 LIST_END = 65535;",
                     "inline constexpr EFI_FORM_ID OTHER = 2;", "inline constexpr EFI_VARSTORE_ID NV = 3;",
                     "inline constexpr EFI_STRING_ID STR_STD = 11;",
                     "inline constexpr EFI_GUID SET = {0x11111111, 0x2222, 0x3333, "
                     "{0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};"]:
            self.assertIn(line, self.header)

    def test_extension_opcodes(self):
        self.assertEqual(self.ops[1][:2], (1, "guid"))
        self.assertEqual(self.ops[1][2]["class"], 4)
        self.assertEqual(self.ops[2][2]["subclass"], 3)
        self.assertEqual(self.find("guid", banner=(S["STR_B"], 2, 2))[0], 2)

    def test_every_language_gets_a_package(self):
        self.assertEqual(self.languages, [b"en-US\0", b"fr-FR\0"])


HEAD = "formset SET guid=11111111-2222-3333-4444-555555555555 title=STR_TITLE\n" \
       "  varstore DATA id=1 guid=SET size=8\n  form MAIN id=1 title=STR_FORM\n"
# (case, form text, line, message fragment)
ERRORS = [
    ("unknown string", HEAD + "    text prompt=STR_NOPE\n", 4, "unknown string STR_NOPE"),
    ("unknown item", HEAD + "    slider X id=1\n", 4, "unknown item 'slider'"),
    ("missing attribute", HEAD + "    checkbox X id=1 prompt=STR_A varstore=DATA\n", 4, "checkbox needs offset="),
    ("unknown attribute", HEAD + "    text prompt=STR_A colour=red\n", 4, "text has no attribute 'colour'"),
    ("question id twice", HEAD + "    action X id=5 prompt=STR_A\n    action Y id=5 prompt=STR_A\n", 5,
     "question id 5 is already used at line 4"),
    ("name twice", HEAD + "    action X id=5 prompt=STR_A\n    action X id=6 prompt=STR_A\n", 5,
     "X is already defined at line 4"),
    ("past the store", HEAD + "    numeric X id=1 prompt=STR_A varstore=DATA offset=6 size=4 min=0 max=1\n", 4,
     "needs 4 bytes, past the end of DATA (8 bytes)"),
    ("string past the store", HEAD + "    string X id=1 prompt=STR_A varstore=DATA offset=0 min=0 max=5\n", 4,
     "needs 10 bytes"),
    ("value beyond the size", HEAD + "    numeric X id=1 prompt=STR_A varstore=DATA offset=0 size=1 min=0 max=256\n",
     4, "max=256 is outside 0..255"),
    ("min above max", HEAD + "    numeric X id=1 prompt=STR_A varstore=DATA offset=0 size=1 min=9 max=2\n", 4,
     "min=9 is above max=2"),
    ("bad size", HEAD + "    oneof X id=1 prompt=STR_A varstore=DATA offset=0 size=3\n      option text=STR_A value=1\n",
     4, "a value is 1, 2, 4 or 8 bytes"),
    ("one-of without options", HEAD + "    oneof X id=1 prompt=STR_A varstore=DATA offset=0 size=1\n", 4,
     "needs at least one option"),
    ("option too large", HEAD + "    oneof X id=1 prompt=STR_A varstore=DATA offset=0 size=1\n"
     "      option text=STR_A value=300\n", 5, "value=300 is outside 0..255"),
    ("unknown store", HEAD + "    checkbox X id=1 prompt=STR_A varstore=OTHER offset=0\n", 4,
     "unknown variable store OTHER"),
    ("unknown question in a condition", HEAD + "    suppressif Y == 1\n      text prompt=STR_A\n", 4,
     "unknown question Y in the condition"),
    ("condition cut short", HEAD + "    suppressif true and\n      text prompt=STR_A\n", 4,
     "expected more in the condition"),
    ("condition with trailing words", HEAD + "    grayoutif true false\n      text prompt=STR_A\n", 4,
     "unexpected 'false' after the condition"),
    ("condition over nothing", HEAD + "    suppressif true\n", 4, "suppressif has nothing under it"),
    ("unknown goto target", HEAD + "    goto G id=1 form=NOWHERE prompt=STR_A\n", 4, "unknown form NOWHERE"),
    ("unknown flag", HEAD + "    action X id=1 prompt=STR_A flags=sticky\n", 4, "unknown question flag 'sticky'"),
    ("tab indent", HEAD + "\ttext prompt=STR_A\n", 4, "indent with spaces, not tabs"),
    ("bad GUID", "formset SET guid=1234 title=STR_TITLE\n", 1, "'1234' is neither a GUID nor a named GUID"),
    ("opcode too long", "formset SET guid=11111111-2222-3333-4444-555555555555 title=STR_TITLE\n"
     f"  varstore DATA id=1 guid=SET size=8 name={'N' * 120}\n", 2, "more than 127"),
    ("statement outside a form", "formset SET guid=11111111-2222-3333-4444-555555555555 title=STR_TITLE\n"
     "  text prompt=STR_A\n", 2, "text belongs inside a form"),
    ("attributes without an item", "  title=STR_A\n", 1, "attributes continue an item"),
    ("no formset", "guid G 11111111-2222-3333-4444-555555555555\n", 1, "no formset"),
    ("options under a checkbox", HEAD + "    checkbox X id=1 prompt=STR_A varstore=DATA offset=0\n"
     "      option text=STR_A value=1\n", 5, "checkbox has no options"),
    ("bad banner alignment", HEAD + "    banner title=STR_A line=1 align=middle\n", 4, "align=middle: left, center or right"),
    ("store after its form", "formset SET guid=11111111-2222-3333-4444-555555555555 title=STR_TITLE\n"
     "  form MAIN id=1 title=STR_FORM\n    checkbox X id=1 prompt=STR_A varstore=LATE offset=0\n"
     "  varstore LATE id=1 guid=SET size=8\n", 3, "unknown variable store LATE"),
    ("store id twice", "formset SET guid=11111111-2222-3333-4444-555555555555 title=STR_TITLE\n"
     "  varstore A id=1 guid=SET size=8\n  varstore B id=1 guid=SET size=8\n", 3, "variable store id 1 is used twice"),
]


class Diagnostics(unittest.TestCase):
    def test_errors_name_file_and_line(self):
        strings = strgen.parse("T.strings", STRINGS.encode("utf-8"))
        for case, text, line, fragment in ERRORS:
            with self.subTest(case):
                with self.assertRaises(ifrgen.FormFileError) as caught:
                    roots = ifrgen.read_items("T.form", text)
                    if not any(item.kind == "formset" for item in roots):
                        raise ifrgen.FormFileError("T.form", 1, "no formset")
                    ifrgen.Compiler("T.form", strings).compile(roots)
                self.assertIn(f"T.form:{line}: error: ", str(caught.exception))
                self.assertIn(fragment, str(caught.exception))

    def test_command_line_fails_with_the_message_and_writes_nothing(self):
        with tempfile.TemporaryDirectory() as work:
            run, header, source = run_tool(HEAD + "    text prompt=STR_MISSING\n", STRINGS, work)
            self.assertEqual(run.returncode, 1)
            self.assertIn("T.form:4: error: unknown string STR_MISSING", run.stderr)
            self.assertFalse(os.path.exists(header) or os.path.exists(source))

    def test_string_file_errors_come_through(self):
        with tempfile.TemporaryDirectory() as work:
            run, _, _ = run_tool(HEAD, 'language en-US "English"\nSTR_A\n  de-DE "x"\n', work)
            self.assertEqual(run.returncode, 1)
            self.assertIn("T.strings:3: error: unknown language 'de-DE'", run.stderr)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Compile a form description and its string file into an HII forms package, a string package and a header.

Form description (UTF-8). One item per line; an item's children are the lines indented deeper below it
(spaces only). Attributes are key=value words; a value may be quoted. `#` starts a comment.

    guid PlatformConfigPathId D9DCC5DF-4007-435E-9098-8970935504B2      a named GUID for the header
    formset PlatformConfigFormSetId guid=7235C51C-0C80-4CAB-87AC-3B084A6304B1 title=STR_TITLE help=STR_HELP
            class=platform-setup
      varstore MAIN_FORM_STATE id=1 name=MainFormState guid=PlatformConfigFormSetId size=36
      form MAIN_FORM id=1 title=STR_FORM
        string CURRENT id=1 prompt=STR_A help=STR_B varstore=MAIN_FORM_STATE offset=0 min=0 max=16
               flags=read-only
        label RESOLUTIONS number=1
        action COMMIT id=3 prompt=STR_C help=STR_C flags=callback

A line whose first word is an attribute (key=value) continues the item above it.

Items and their attributes (string attributes name identifiers of the string file, or 0 for none):
  guid NAME GUID
  formset NAME guid= title= help= [class=GUID|platform-setup, repeatable up to 3]
  defaultstore NAME id= prompt=
  varstore NAME id= guid= size= [name=]            buffer variable store (EFI_IFR_VARSTORE)
  efivarstore NAME id= guid= size= attributes= [name=]
  namevaluestore NAME id= guid=
  form NAME id= title=
  subtitle prompt= [help=] [flags=horizontal]
  text prompt= [help=] [text=]
  label NAME number=
  action NAME id= prompt= [help=] [flags=] [config=]
  goto NAME id= form=FORM prompt= [help=] [flags=] [formset=GUID]
  checkbox NAME id= prompt= [help=] varstore= offset= [flags=] [default=0|1]
  numeric NAME id= prompt= [help=] varstore= offset= size=1|2|4|8 min= max= [step=] [display=dec|hex|int]
          [flags=] [default=]
  oneof NAME id= prompt= [help=] varstore= offset= size=1|2|4|8 [flags=]     children: option
  orderedlist NAME id= prompt= [help=] varstore= offset= size= containers= [flags=]   children: option
  option text= value= [default=1] [mfg=1]
  string|password NAME id= prompt= [help=] varstore= offset= min= max= [flags=] [multiline=1]
Any question's varstore=none gives it no store (id 0, offset 0): only the browser holds its value.
  date|time NAME id= prompt= [help=] varstore= offset= [flags=]
  resetbutton prompt= [help=] store=DEFAULTSTORE
  class value= / subclass value=                    extension opcodes, in a formset or a form
  banner title= line= [align=left|center|right]     extension opcode, in a formset or a form
  default value= [store=DEFAULTSTORE]              child of a question
  refresh interval=                                 child of a question
  suppressif|grayoutif|disableif EXPRESSION         children: what it hides, grays or disables
  inconsistentif|nosubmitif error= EXPRESSION       child of a question
  warningif warning= [timeout=] EXPRESSION          child of a question
Question flags: read-only, callback, reset-required, reconnect-required, options-only (comma-separated).
Expressions: QUESTION == N, QUESTION != N, QUESTION == QUESTION, QUESTION in (N, N, ...), true, false,
not X, X and Y, X or Y, parentheses; QUESTION names any question of the file.

Output: the header (`inline constexpr` string ids, as tools/strgen.py gives them, and every named GUID,
form, question, variable store, default store and label), and a source with `<Name>Forms[]` and
`<Name>Strings[]`: each a little-endian UINT32 total length (those 4 bytes included), then the package(s),
the form for HiiPublishPackages. Errors are "file:line: error: message", exit status 1.
"""

import os
import re
import struct
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import strgen  # noqa: E402

EFI_HII_PACKAGE_FORMS = 0x02
MAX_PACKAGE_LENGTH = (1 << 24) - 1
MAX_OPCODE_LENGTH = 0x7F
SCOPE = 0x80

OP = {
    "form": 0x01, "subtitle": 0x02, "text": 0x03, "oneof": 0x05, "checkbox": 0x06, "numeric": 0x07,
    "password": 0x08, "option": 0x09, "suppressif": 0x0A, "action": 0x0C, "resetbutton": 0x0D,
    "formset": 0x0E, "goto": 0x0F, "nosubmitif": 0x10, "inconsistentif": 0x11, "eq_id_val": 0x12,
    "eq_id_id": 0x13, "eq_id_val_list": 0x14, "and": 0x15, "or": 0x16, "not": 0x17, "grayoutif": 0x19,
    "date": 0x1A, "time": 0x1B, "string": 0x1C, "refresh": 0x1D, "disableif": 0x1E, "orderedlist": 0x23,
    "varstore": 0x24, "namevaluestore": 0x25, "efivarstore": 0x26, "end": 0x29, "true": 0x46,
    "false": 0x47, "default": 0x5B, "defaultstore": 0x5C, "guidop": 0x5F, "warningif": 0x63,
}
QUESTION_FLAGS = {"read-only": 0x01, "callback": 0x04, "reset-required": 0x10, "reconnect-required": 0x40,
                  "options-only": 0x80}
SIZES = {1: 0, 2: 1, 4: 2, 8: 3}          # bytes -> EFI_IFR_NUMERIC_SIZE_* and EFI_IFR_TYPE_NUM_SIZE_*
DISPLAY = {"int": 0x00, "dec": 0x10, "hex": 0x20}
PLATFORM_SETUP_GUID = "93039971-8545-4B04-B45E-32EB8326040E"
EXTENSION_OPS_GUID = "0F0B1735-87A0-4193-B266-538C38AF48CE"
IDENTIFIER = strgen.IDENTIFIER
GUID_TEXT = re.compile(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\Z")

QUESTIONS = {"action", "goto", "checkbox", "numeric", "oneof", "orderedlist", "string", "password", "date", "time"}
CONDITIONS = {"suppressif", "grayoutif", "disableif"}
CHECKS = {"inconsistentif", "nosubmitif", "warningif"}
EXTENSIONS = {"class": 3, "subclass": 4, "banner": 1}
STATEMENTS = QUESTIONS | CONDITIONS | set(EXTENSIONS) | {"subtitle", "text", "label", "resetbutton"}
ALIGNMENTS = {"left": 0, "center": 1, "right": 2}
QUESTION_CHILDREN = CHECKS | {"default", "refresh", "suppressif", "grayoutif", "disableif"}

# Attributes per item: required, optional. Names of the items that carry a NAME come from NAMED.
ATTRIBUTES = {
    "formset": ({"guid", "title"}, {"help", "class"}),
    "defaultstore": ({"id", "prompt"}, set()),
    "varstore": ({"id", "guid", "size"}, {"name"}),
    "efivarstore": ({"id", "guid", "size", "attributes"}, {"name"}),
    "namevaluestore": ({"id", "guid"}, set()),
    "form": ({"id", "title"}, set()),
    "subtitle": ({"prompt"}, {"help", "flags"}),
    "text": ({"prompt"}, {"help", "text"}),
    "label": ({"number"}, set()),
    "action": ({"id", "prompt"}, {"help", "flags", "config"}),
    "goto": ({"id", "form", "prompt"}, {"help", "flags", "formset"}),
    "checkbox": ({"id", "prompt", "varstore", "offset"}, {"help", "flags", "default"}),
    "numeric": ({"id", "prompt", "varstore", "offset", "size", "min", "max"},
                {"help", "flags", "step", "display", "default"}),
    "oneof": ({"id", "prompt", "varstore", "offset", "size"}, {"help", "flags"}),
    "orderedlist": ({"id", "prompt", "varstore", "offset", "size", "containers"}, {"help", "flags"}),
    "option": ({"text", "value"}, {"default", "mfg"}),
    "string": ({"id", "prompt", "varstore", "offset", "min", "max"}, {"help", "flags", "multiline"}),
    "password": ({"id", "prompt", "varstore", "offset", "min", "max"}, {"help", "flags"}),
    "date": ({"id", "prompt", "varstore", "offset"}, {"help", "flags"}),
    "time": ({"id", "prompt", "varstore", "offset"}, {"help", "flags"}),
    "resetbutton": ({"prompt", "store"}, {"help"}),
    "default": ({"value"}, {"store"}),
    "class": ({"value"}, set()),
    "subclass": ({"value"}, set()),
    "banner": ({"title", "line"}, {"align"}),
    "refresh": ({"interval"}, set()),
    "suppressif": (set(), set()),
    "grayoutif": (set(), set()),
    "disableif": (set(), set()),
    "inconsistentif": ({"error"}, set()),
    "nosubmitif": ({"error"}, set()),
    "warningif": ({"warning"}, {"timeout"}),
}
NAMED = {"formset", "defaultstore", "varstore", "efivarstore", "namevaluestore", "form", "label"} | QUESTIONS
STRING_ATTRIBUTES = {"title", "help", "prompt", "text", "config", "error", "warning"}
STORES = ("varstore", "efivarstore", "namevaluestore", "defaultstore")
WITH_EXPRESSION = CONDITIONS | CHECKS


class FormFileError(Exception):
    def __init__(self, path, line, message):
        super().__init__(f"{path}:{line}: error: {message}")


class Item:
    def __init__(self, kind, name, attributes, expression, line, indent):
        self.kind = kind
        self.name = name
        self.attributes = attributes   # key -> list of values (class repeats)
        self.expression = expression   # tokens, for conditions and checks
        self.line = line
        self.indent = indent
        self.children = []

    def get(self, key, default=None):
        values = self.attributes.get(key)
        return values[-1] if values else default


TOKEN = re.compile(r'\s*(?:(?P<quoted>"(?:[^"\\]|\\.)*")|(?P<op>==|!=|[(),])|(?P<word>[^\s"(),=!]+(?:=(?:"(?:[^"\\]|\\.)*"|[^\s"()]*))?))')


def tokenize(path, number, text):
    tokens = []
    at = 0
    text = text.rstrip()
    while at < len(text):
        match = TOKEN.match(text, at)
        if not match or match.end() == at:
            raise FormFileError(path, number, f"cannot read '{text[at:].strip()}'")
        at = match.end()
        if match.group("quoted"):
            raise FormFileError(path, number, "a quoted value needs a key (key=\"...\")")
        tokens.append(match.group("op") or match.group("word"))
    return tokens


def split_attribute(token):
    key, value = token.split("=", 1)
    if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
        value = value[1:-1].replace('\\"', '"').replace("\\\\", "\\")
    return key, value


def is_attribute(token):
    return "=" in token and re.match(r"[a-z]+=", token) is not None


def read_items(path, source):
    """Lines into a tree of items (roots returned)."""
    roots, stack = [], []
    last = None
    for number, raw in enumerate(source.split("\n"), start=1):
        text = raw.split("#", 1)[0] if '"' not in raw else strip_comment(raw)
        if not text.strip():
            continue
        if "\t" in text[:len(text) - len(text.lstrip())]:
            raise FormFileError(path, number, "indent with spaces, not tabs")
        indent = len(text) - len(text.lstrip(" "))
        tokens = tokenize(path, number, text)
        if is_attribute(tokens[0]):
            if last is None or indent <= last.indent:
                raise FormFileError(path, number, "attributes continue an item: indent them below it")
            for token in tokens:
                if not is_attribute(token):
                    raise FormFileError(path, number, f"expected key=value, got '{token}'")
                key, value = split_attribute(token)
                last.attributes.setdefault(key, []).append(value)
            continue
        kind = tokens[0]
        if kind not in ATTRIBUTES and kind != "guid":
            raise FormFileError(path, number, f"unknown item '{kind}'")
        rest = tokens[1:]
        name = None
        if kind == "guid":
            if len(rest) != 2:
                raise FormFileError(path, number, "guid needs a name and a GUID")
            name, value = rest
            item = Item(kind, name, {"value": [value]}, [], number, indent)
        else:
            if kind in NAMED:
                if not rest or is_attribute(rest[0]):
                    raise FormFileError(path, number, f"{kind} needs a name")
                name = rest.pop(0)
                if not IDENTIFIER.match(name):
                    raise FormFileError(path, number, f"bad name '{name}'")
            attributes, expression = {}, []
            for token in rest:
                if is_attribute(token) and not expression:
                    key, value = split_attribute(token)
                    attributes.setdefault(key, []).append(value)
                else:
                    expression.append(token)
            if expression and kind not in WITH_EXPRESSION:
                raise FormFileError(path, number, f"unexpected '{expression[0]}' in {kind}")
            item = Item(kind, name, attributes, expression, number, indent)
        while stack and stack[-1].indent >= indent:
            stack.pop()
        (stack[-1].children if stack else roots).append(item)
        stack.append(item)
        last = item
    return roots


def strip_comment(raw):
    quoted = False
    for index, ch in enumerate(raw):
        if ch == '"' and (index == 0 or raw[index - 1] != "\\"):
            quoted = not quoted
        elif ch == "#" and not quoted:
            return raw[:index]
    return raw


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


class Compiler:
    def __init__(self, path, strings):
        self.path = path
        self.string_ids = {entry.name: index + strgen.LANGUAGE_NAME_ID + 1
                           for index, entry in enumerate(strings.entries)}
        self.guids = {}          # name -> GUID text
        self.constants = []      # (C type, name, value text) in file order
        self.names = {}          # constant name -> line
        self.questions = {}      # name -> (id, item)
        self.forms = {}          # name -> id
        self.stores = {}         # name -> (id, size or None)
        self.defaultstores = {}  # name -> id

    def fail(self, item, message):
        raise FormFileError(self.path, item.line, message)

    def declare(self, item, ctype, value):
        if item.name in self.names:
            self.fail(item, f"{item.name} is already defined at line {self.names[item.name]}")
        self.names[item.name] = item.line
        self.constants.append((ctype, item.name, value))

    # Attribute readers.
    def check_attributes(self, item):
        required, optional = ATTRIBUTES[item.kind]
        for key in item.attributes:
            if key not in required and key not in optional:
                self.fail(item, f"{item.kind} has no attribute '{key}'")
            if key != "class" and len(item.attributes[key]) > 1:
                self.fail(item, f"{item.kind} has '{key}' twice")
        for key in sorted(required):
            if key not in item.attributes:
                self.fail(item, f"{item.kind} needs {key}=")

    def number(self, item, key, low, high, default=None):
        text = item.get(key)
        if text is None:
            return default
        try:
            value = int(text, 0)
        except ValueError:
            self.fail(item, f"{key}={text} is not a number")
        if not low <= value <= high:
            self.fail(item, f"{key}={text} is outside {low}..{high}")
        return value

    def string(self, item, key):
        text = item.get(key)
        if text is None or text == "0":
            return 0
        if text not in self.string_ids:
            self.fail(item, f"unknown string {text}")
        return self.string_ids[text]

    def guid(self, item, text):
        if text == "platform-setup":
            return guid_bytes(PLATFORM_SETUP_GUID)
        if text in self.guids:
            if self.guids[text] is None:
                self.fail(item, f"formset {text} is used before its definition")
            return guid_bytes(self.guids[text])
        if not GUID_TEXT.match(text):
            self.fail(item, f"'{text}' is neither a GUID nor a named GUID")
        return guid_bytes(text)

    def flags(self, item):
        value = 0
        text = item.get("flags")
        if not text:
            return 0
        for word in text.split(","):
            if word not in QUESTION_FLAGS:
                self.fail(item, f"unknown question flag '{word}'")
            value |= QUESTION_FLAGS[word]
        return value

    # Opcode writers.
    def opcode(self, item, kind, body, scope=False):
        length = 2 + len(body)
        if length > MAX_OPCODE_LENGTH:
            self.fail(item, f"the {item.kind} opcode would be {length} bytes, more than {MAX_OPCODE_LENGTH}")
        return bytes([OP[kind], length | (SCOPE if scope else 0)]) + body

    @staticmethod
    def end():
        return bytes([OP["end"], 2])

    # First pass: every name that expressions, gotos and stores may refer to.
    def collect(self, roots):
        for item in roots:
            if item.kind == "guid":
                if not GUID_TEXT.match(item.get("value")):
                    self.fail(item, f"bad GUID '{item.get('value')}'")
                self.guids[item.name] = item.get("value")
            elif item.kind == "formset":
                self.guids[item.name] = None
            else:
                self.fail(item, f"{item.kind} belongs inside a formset")
        used_question_ids, used_form_ids = {}, {}

        def walk(item):
            if item.kind in QUESTIONS:
                qid = self.number(item, "id", 1, 0xFFFF)
                if qid is None:
                    self.fail(item, f"{item.kind} needs id=")
                if qid in used_question_ids:
                    self.fail(item, f"question id {qid} is already used at line {used_question_ids[qid]}")
                used_question_ids[qid] = item.line
                self.questions[item.name] = (qid, item)
            if item.kind == "form":
                fid = self.number(item, "id", 1, 0xFFFF)
                if fid is None:
                    self.fail(item, "form needs id=")
                if fid in used_form_ids:
                    self.fail(item, f"form id {fid} is already used at line {used_form_ids[fid]}")
                used_form_ids[fid] = item.line
                self.forms[item.name] = fid
            for child in item.children:
                walk(child)
        for item in roots:
            walk(item)

    def compile(self, roots):
        self.collect(roots)
        out = bytearray()
        for item in roots:
            if item.kind == "guid":
                self.declare(item, "EFI_GUID", item.get("value"))
            else:
                out += self.formset(item)
        return bytes(out)

    def formset(self, item):
        self.check_attributes(item)
        guid_text = item.get("guid")
        guid = self.guid(item, guid_text)
        self.guids[item.name] = str(uuid.UUID(bytes_le=guid)).upper()
        self.declare(item, "EFI_GUID", self.guids[item.name])
        classes = item.attributes.get("class", [])
        if len(classes) > 3:
            self.fail(item, "a formset has at most 3 classes")
        body = guid + struct.pack("<HHB", self.string(item, "title"), self.string(item, "help"), len(classes))
        for text in classes:
            body += self.guid(item, text)
        out = bytearray(self.opcode(item, "formset", body, scope=True))
        # In file order: a store must come before the forms that use it.
        for child in item.children:
            if child.kind in STORES:
                out += self.store(child)
            elif child.kind == "form":
                out += self.form(child)
            elif child.kind in EXTENSIONS:
                self.check_attributes(child)
                out += self.extension(child)
            else:
                self.fail(child, f"{child.kind} belongs inside a form")
        out += self.end()
        return bytes(out)

    def store(self, item):
        self.check_attributes(item)
        if item.children:
            self.fail(item.children[0], f"{item.kind} has no children")
        if item.kind == "defaultstore":
            did = self.number(item, "id", 0, 0xFFFF)
            if did in self.defaultstores.values():
                self.fail(item, f"default store id {did} is used twice")
            self.defaultstores[item.name] = did
            self.declare(item, "EFI_DEFAULT_ID", str(did))
            return self.opcode(item, "defaultstore", struct.pack("<HH", self.string(item, "prompt"), did))
        sid = self.number(item, "id", 1, 0xFFFE)
        if any(sid == known for known, _ in self.stores.values()):
            self.fail(item, f"variable store id {sid} is used twice")
        guid = self.guid(item, item.get("guid"))
        self.declare(item, "EFI_VARSTORE_ID", str(sid))
        if item.kind == "namevaluestore":
            self.stores[item.name] = (sid, None)
            return self.opcode(item, "namevaluestore", struct.pack("<H", sid) + guid)
        size = self.number(item, "size", 1, 0xFFFF)
        self.stores[item.name] = (sid, size)
        name = item.get("name", item.name)
        try:
            encoded = name.encode("ascii") + b"\0"
        except UnicodeEncodeError:
            self.fail(item, "a variable store name must be ASCII")
        if item.kind == "varstore":
            return self.opcode(item, "varstore", guid + struct.pack("<HH", sid, size) + encoded)
        attributes = self.number(item, "attributes", 0, 0xFFFFFFFF)
        return self.opcode(item, "efivarstore", struct.pack("<H", sid) + guid + struct.pack("<IH", attributes, size)
                           + encoded)

    def form(self, item):
        self.check_attributes(item)
        self.declare(item, "EFI_FORM_ID", str(self.forms[item.name]))
        out = bytearray(self.opcode(item, "form", struct.pack("<HH", self.forms[item.name], self.string(item, "title")),
                                    scope=True))
        for child in item.children:
            out += self.statement(child)
        out += self.end()
        return bytes(out)

    def statement(self, item):
        if item.kind not in STATEMENTS:
            self.fail(item, f"{item.kind} does not belong in a form")
        self.check_attributes(item)
        if item.kind in CONDITIONS:
            if not item.children:
                self.fail(item, f"{item.kind} has nothing under it")
            out = bytearray(self.opcode(item, item.kind, b"", scope=True))
            out += self.expression(item)
            for child in item.children:
                out += self.statement(child)
            return bytes(out + self.end())
        if item.kind in EXTENSIONS:
            return self.extension(item)
        if item.kind == "label":
            number = self.number(item, "number", 0, 0xFFFF)
            self.declare(item, "UINT16", str(number))
            self.no_children(item)
            return self.opcode(item, "guidop", guid_bytes(EXTENSION_OPS_GUID) + struct.pack("<BH", 0, number))
        header = struct.pack("<HH", self.string(item, "prompt"), self.string(item, "help"))
        if item.kind == "subtitle":
            flags = item.get("flags")
            if flags not in (None, "horizontal"):
                self.fail(item, f"unknown subtitle flag '{flags}'")
            self.no_children(item)
            return self.opcode(item, "subtitle", header + bytes([1 if flags else 0]))
        if item.kind == "text":
            self.no_children(item)
            return self.opcode(item, "text", header + struct.pack("<H", self.string(item, "text")))
        if item.kind == "resetbutton":
            self.no_children(item)
            store = item.get("store")
            if store not in self.defaultstores:
                self.fail(item, f"unknown default store {store}")
            return self.opcode(item, "resetbutton", header + struct.pack("<H", self.defaultstores[store]))
        return self.question(item, header)

    def extension(self, item):
        """Class, subclass and banner opcodes: a GUID opcode of the extension opcodes."""
        self.no_children(item)
        head = guid_bytes(EXTENSION_OPS_GUID) + bytes([EXTENSIONS[item.kind]])
        if item.kind != "banner":
            return self.opcode(item, "guidop", head + struct.pack("<H", self.number(item, "value", 0, 0xFFFF)))
        align = item.get("align", "left")
        if align not in ALIGNMENTS:
            self.fail(item, f"align={align}: left, center or right")
        return self.opcode(item, "guidop", head + struct.pack("<HHB", self.string(item, "title"),
                                                              self.number(item, "line", 0, 0xFFFF), ALIGNMENTS[align]))

    def no_children(self, item):
        if item.children:
            self.fail(item.children[0], f"{item.kind} has no children")

    def storage(self, item, width):
        """VarStoreId and VarOffset of a question, checked against the store's size."""
        store = item.get("varstore")
        if store == "none":
            return 0, 0  # a question whose value only the browser keeps
        if store not in self.stores:
            self.fail(item, f"unknown variable store {store}")
        sid, size = self.stores[store]
        offset = self.number(item, "offset", 0, 0xFFFF)
        if size is not None and offset + width > size:
            self.fail(item, f"{item.kind} {item.name} at offset {offset} needs {width} bytes, past the end of "
                            f"{store} ({size} bytes)")
        return sid, offset

    def question(self, item, header):
        kind = item.kind
        qid = self.questions[item.name][0]
        self.declare(item, "EFI_QUESTION_ID", str(qid))
        flags = self.flags(item)
        children = bytearray()
        default_value = None
        if kind in ("action", "goto"):
            sid, offset = 0, 0
        elif kind in ("oneof", "orderedlist", "numeric"):
            size = self.number(item, "size", 1, 8)
            if size not in SIZES:
                self.fail(item, f"size={size}: a value is 1, 2, 4 or 8 bytes")
            containers = self.number(item, "containers", 1, 0xFF, 1) if kind == "orderedlist" else 1
            sid, offset = self.storage(item, size * containers)
        elif kind == "checkbox":
            sid, offset = self.storage(item, 1)
        elif kind in ("string", "password"):
            low = self.number(item, "min", 0, 0xFF if kind == "string" else 0xFFFF)
            high = self.number(item, "max", 0, 0xFF if kind == "string" else 0xFFFF)
            if low > high:
                self.fail(item, f"min={low} is above max={high}")
            sid, offset = self.storage(item, high * 2)
        else:
            sid, offset = self.storage(item, 4 if kind == "date" else 3)
        qheader = header + struct.pack("<HHHB", qid, sid, offset, flags)

        options = [c for c in item.children if c.kind == "option"]
        if options and kind not in ("oneof", "orderedlist"):
            self.fail(options[0], f"{kind} has no options")
        if kind in ("oneof", "orderedlist") and not options:
            self.fail(item, f"{kind} {item.name} needs at least one option")
        for child in item.children:
            if child.kind == "option":
                children += self.option(child, size)
            elif child.kind == "default":
                children += self.default(child, item)
            elif child.kind in QUESTION_CHILDREN:
                self.check_attributes(child)
                children += self.question_child(child)
            else:
                self.fail(child, f"{child.kind} does not belong under a {kind}")

        if kind == "action":
            body = qheader + struct.pack("<H", self.string(item, "config"))
        elif kind == "goto":
            target = item.get("form")
            if target not in self.forms and item.get("formset") is None:
                self.fail(item, f"unknown form {target}")
            if item.get("formset") is not None:
                form_id = self.forms.get(target)
                if form_id is None:
                    form_id = self.number(item, "form", 0, 0xFFFF)
                body = qheader + struct.pack("<HH", form_id, 0) + self.guid(item, item.get("formset"))
            else:
                body = qheader + struct.pack("<H", self.forms[target])
        elif kind == "checkbox":
            default = self.number(item, "default", 0, 1, 0)
            body = qheader + bytes([default])
        elif kind == "numeric":
            high_limit = (1 << (8 * size)) - 1
            display = item.get("display", "dec")
            if display not in DISPLAY:
                self.fail(item, f"display={display}: dec, hex or int")
            signed = display == "int"
            low_limit = -(1 << (8 * size - 1)) if signed else 0
            if signed:
                high_limit >>= 1
            low = self.number(item, "min", low_limit, high_limit)
            high = self.number(item, "max", low_limit, high_limit)
            step = self.number(item, "step", 0, high_limit, 0)
            if low > high:
                self.fail(item, f"min={low} is above max={high}")
            code = "<" + "BHIQ"[SIZES[size]] * 3
            mask = (1 << (8 * size)) - 1
            body = qheader + bytes([SIZES[size] | DISPLAY[display]]) + struct.pack(code, low & mask, high & mask,
                                                                                     step)
            default_value = item.get("default")
            if default_value is not None:
                value = self.number(item, "default", low, high)
                children = bytearray(self.opcode(item, "default", struct.pack("<HB", 0, SIZES[size]) +
                                                 value_bytes(value & mask, size))) + children
        elif kind == "oneof":
            body = qheader + bytes([SIZES[size]]) + bytes(3 * size)
        elif kind == "orderedlist":
            body = qheader + bytes([containers, 0])
        elif kind == "string":
            multiline = self.number(item, "multiline", 0, 1, 0)
            body = qheader + bytes([low, high, multiline])
        elif kind == "password":
            body = qheader + struct.pack("<HH", low, high)
        else:
            body = qheader + bytes([0])
        if not children:
            return self.opcode(item, kind, body)
        return self.opcode(item, kind, body, scope=True) + bytes(children) + self.end()

    def option(self, item, size):
        self.check_attributes(item)
        self.no_children(item)
        value = self.number(item, "value", 0, (1 << (8 * size)) - 1)
        flags = (0x10 if self.number(item, "default", 0, 1, 0) else 0) | (0x20 if self.number(item, "mfg", 0, 1, 0)
                                                                          else 0)
        return self.opcode(item, "option", struct.pack("<HBB", self.string(item, "text"), flags, SIZES[size]) +
                           value_bytes(value, size))

    def default(self, item, question):
        self.check_attributes(item)
        self.no_children(item)
        store = item.get("store")
        did = 0
        if store is not None:
            if store not in self.defaultstores:
                self.fail(item, f"unknown default store {store}")
            did = self.defaultstores[store]
        kind = question.kind
        if kind == "checkbox":
            return self.opcode(item, "default", struct.pack("<HB", did, 4) + bytes([self.number(item, "value", 0, 1)]))
        if kind in ("numeric", "oneof"):
            size = int(question.get("size"))
            value = self.number(item, "value", 0, (1 << (8 * size)) - 1)
            return self.opcode(item, "default", struct.pack("<HB", did, SIZES[size]) + value_bytes(value, size))
        self.fail(item, f"a default of a {kind} is not supported")

    def question_child(self, item):
        if item.kind == "refresh":
            self.no_children(item)
            return self.opcode(item, "refresh", bytes([self.number(item, "interval", 1, 0xFF)]))
        if item.kind in CONDITIONS:
            self.fail(item, f"{item.kind} goes around a question, not under it")
        self.no_children(item)
        if item.kind == "warningif":
            body = struct.pack("<HB", self.string(item, "warning"), self.number(item, "timeout", 0, 0xFF, 0))
        else:
            body = struct.pack("<H", self.string(item, "error"))
        return self.opcode(item, item.kind, body, scope=True) + self.expression(item) + self.end()

    # Expressions: recursive descent into postfix IFR (operands first, then the operator).
    def expression(self, item):
        tokens = list(item.expression)
        if not tokens:
            self.fail(item, f"{item.kind} needs a condition")
        position = [0]

        def peek():
            return tokens[position[0]] if position[0] < len(tokens) else None

        def take(expected=None):
            token = peek()
            if token is None or (expected is not None and token != expected):
                self.fail(item, f"expected {expected or 'more'} in the condition" +
                          (f", got '{token}'" if token else ""))
            position[0] += 1
            return token

        def question_id(name):
            if name not in self.questions:
                self.fail(item, f"unknown question {name} in the condition")
            return self.questions[name][0]

        def value16(text):
            try:
                value = int(text, 0)
            except ValueError:
                self.fail(item, f"'{text}' is not a number")
            if not 0 <= value <= 0xFFFF:
                self.fail(item, f"{text} does not fit the 16 bits of a comparison")
            return value

        def primary():
            token = take()
            if token == "(":
                out = disjunction()
                take(")")
                return out
            if token == "not":
                return primary() + self.opcode(item, "not", b"")
            if token in ("true", "false"):
                return self.opcode(item, token, b"")
            if not IDENTIFIER.match(token):
                self.fail(item, f"unexpected '{token}' in the condition")
            qid = question_id(token)
            operator = take()
            if operator == "in":
                take("(")
                values = [value16(take())]
                while peek() == ",":
                    take(",")
                    values.append(value16(take()))
                take(")")
                return self.opcode(item, "eq_id_val_list", struct.pack("<HH", qid, len(values)) +
                                   struct.pack(f"<{len(values)}H", *values))
            if operator not in ("==", "!="):
                self.fail(item, f"expected ==, != or in after {token}")
            right = take()
            if IDENTIFIER.match(right):
                out = self.opcode(item, "eq_id_id", struct.pack("<HH", qid, question_id(right)))
            else:
                out = self.opcode(item, "eq_id_val", struct.pack("<HH", qid, value16(right)))
            return out + (self.opcode(item, "not", b"") if operator == "!=" else b"")

        def conjunction():
            out = primary()
            while peek() == "and":
                take()
                out += primary() + self.opcode(item, "and", b"")
            return out

        def disjunction():
            out = conjunction()
            while peek() == "or":
                take()
                out += conjunction() + self.opcode(item, "or", b"")
            return out

        out = disjunction()
        if peek() is not None:
            self.fail(item, f"unexpected '{peek()}' after the condition")
        return out


def value_bytes(value, size):
    return value.to_bytes(size, "little")


def forms_array(path, body):
    length = 4 + len(body)
    if length > MAX_PACKAGE_LENGTH:
        raise FormFileError(path, 1, "the forms package is larger than 16 MiB")
    package = struct.pack("<I", length | (EFI_HII_PACKAGE_FORMS << 24)) + body
    return struct.pack("<I", 4 + len(package)) + package


def guid_initializer(text):
    value = uuid.UUID(text)
    d = value.bytes
    data4 = ", ".join(f"0x{b:02X}" for b in d[8:])
    return f"{{0x{value.time_low:08X}, 0x{value.time_mid:04X}, 0x{value.time_hi_version:04X}, {{{data4}}}}}"


def render_header(name, form_name, strings, compiler):
    lines = [
        f"// Generated from {form_name} by tools/ifrgen.py; edit the form description instead.",
        "#pragma once",
        '#include "uefi/Base.h"',
        "",
        "typedef UINT16 EFI_STRING_ID;",
        "typedef UINT16 EFI_QUESTION_ID;",
        "typedef UINT16 EFI_FORM_ID;",
        "typedef UINT16 EFI_VARSTORE_ID;",
        "typedef UINT16 EFI_DEFAULT_ID;",
        "",
        "// String 1 of every language is that language's name.",
    ]
    for index, entry in enumerate(strings.entries):
        lines.append(f"inline constexpr EFI_STRING_ID {entry.name} = {index + strgen.LANGUAGE_NAME_ID + 1};")
    lines.append("")
    for ctype, constant, value in compiler.constants:
        if ctype == "EFI_GUID":
            lines.append(f"inline constexpr EFI_GUID {constant} = {guid_initializer(value)};")
        else:
            lines.append(f"inline constexpr {ctype} {constant} = {value};")
    languages = ";".join(tag for tag, _ in strings.languages)
    lines += [
        "",
        "// Each: UINT32 total length, then the package(s): the forms package, and one string package per language",
        f"// ({languages}).",
        f"extern const UINT8 {name}Forms[];",
        f"extern const UINT8 {name}Strings[];",
        "",
    ]
    return "\n".join(lines)


def render_source(name, header_name, form_name, forms, strings):
    lines = [
        f"// Generated from {form_name} by tools/ifrgen.py; edit the form description instead.",
        f'#include "{header_name}"',
        "",
    ]
    lines += strgen.render_array(f"{name}Forms", forms) + [""] + strgen.render_array(f"{name}Strings", strings) + [""]
    return "\n".join(lines)


def compile_files(form_path, form_data, strings_path, strings_data):
    """(strings, compiler, forms array, strings array); raises FormFileError or strgen.StringFileError."""
    strings = strgen.parse(strings_path, strings_data)
    try:
        source = form_data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise FormFileError(form_path, form_data[:error.start].count(b"\n") + 1, "the file is not valid UTF-8") from None
    roots = read_items(form_path, source.lstrip("\ufeff"))
    if not any(item.kind == "formset" for item in roots):
        raise FormFileError(form_path, 1, "no formset")
    compiler = Compiler(form_path, strings)
    body = compiler.compile(roots)
    return strings, compiler, forms_array(form_path, body), strgen.package_array(strings_path, strings)


def main(argv=None):
    args = strgen.parse_command_line(argv, "Compile a form description into HII forms and string packages.",
                                     "form description", "package name: the arrays are <Name>Forms and <Name>Strings",
                                     extra=[("--strings", "string file of the forms")])
    contents = strgen.read_files(args.input, args.strings)
    if contents is None:
        return 1
    form_data, strings_data = contents
    try:
        strings, compiler, forms, string_array = compile_files(args.input, form_data, args.strings, strings_data)
    except (FormFileError, strgen.StringFileError) as error:
        print(error, file=sys.stderr)
        return 1
    form_name = os.path.basename(args.input)
    strgen.write_if_changed(args.header, render_header(args.name, form_name, strings, compiler))
    strgen.write_if_changed(args.source, render_source(args.name, os.path.basename(args.header), form_name, forms,
                                                       string_array))
    return 0


if __name__ == "__main__":
    sys.exit(main())

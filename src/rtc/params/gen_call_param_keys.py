#!/usr/bin/env python3
"""Generates the call parameter key table from its written form.

Usage: gen_call_param_keys.py TABLE_TEXT [REPO_ROOT]

TABLE_TEXT is the markdown text that lists every call parameter key by block,
kind and default (the section titled "Call parameter key table"; the file may
hold other sections, which are ignored). The script refuses to write anything
unless the block, kind and total counts come out as the design fixes them, so
a mistyped or dropped key is caught here rather than in a call.

Writes:
  src/rtc/params/call_param_keys.h      the key constants, by block
  src/rtc/params/call_param_keys.cpp    their definitions and default writers
  tests/rtc/call_param_expected.inc     name, block and stored text per key
"""
import os
import re
import sys

SECTION_TITLE = "Call parameter key table"

BLOCKS = ["audio", "video", "network", "general"]
BLOCK_COUNTS = {"audio": 85, "video": 203, "network": 225, "general": 55}
KIND_COUNTS = {"bool": 185, "int32": 238, "uint32": 24, "uint16": 14, "double": 14,
               "string": 46, "json": 19}
STRUCTURED_COUNT = 28
TOTAL = 568

# The two network-block switches whose names are ours; the text only says
# that one defaults to true and the other to false.
RUNTIME_PLACEHOLDER = "one of the two keys whose names are assembled at start-up"
RUNTIME_NAMES = {"true": ("kServerNotifiedSwitch", "kServerNotifiedSwitchName"),
                 "false": ("kMultipathSwitch", "kMultipathSwitchName")}

# Kind text -> (kind id, C++ value type).
KINDS = {
    "bool": ("bool", "bool"),
    "int32": ("int32", "int"),
    "uint32": ("uint32", "uint32_t"),
    "uint16": ("uint16", "uint16_t"),
    "double": ("double", "double"),
    "string": ("string", "std::string"),
    "JSON value": ("json", "commons::JsonValue"),
    "list of strings": ("strings", "commons::StringList"),
    "list of int32": ("ints", "commons::Int32List"),
    "list of uint16": ("ports", "commons::PortList"),
    "[string, int32]": ("str_int", "commons::HostPort"),
    "[string, string]": ("str_str", "commons::TextPair"),
    "[host, path, port]": ("server_path", "commons::ServerPath"),
    "[int32, bool]": ("int_bool", "commons::IntBoolPair"),
    "[int32, int32]": ("int_int", "commons::IntPair"),
    "[int32, string, int32]": ("int_str_int", "commons::IntStringInt"),
    "[int32, string]": ("int_str", "commons::IntStringPair"),
}
# Keys with a value check: call_params.cpp writes their defaults itself, each
# right before registering its check, so the generated writers leave them out.
CHECKED_KEYS = {
    "che.audio.use_media_volume_in_headset", "che.audio.use_media_volume_in_audience",
    "che.audio.use_media_volume_in_solo", "che.audio.custom_payload_type",
    "rtc.channel_profile", "rtc.client_role", "che.audio.fec", "che.audio.rsfec",
}
# The one string list declared with the second list kind.
ADDRESS_LIST_KEYS = {"rtc.media_relay_ap_list"}


def fail(msg):
    sys.stderr.write("gen_call_param_keys: %s\n" % msg)
    sys.exit(1)


def section_lines(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    start = None
    for i, line in enumerate(lines):
        if line.startswith("# ") and line.rstrip().endswith(SECTION_TITLE):
            start = i + 1
            break
    if start is None:
        fail("no section titled %r" % SECTION_TITLE)
    out = []
    for line in lines[start:]:
        if line.startswith("# "):
            break
        out.append(line)
    return out


def split_names(text):
    """Backticked names and placeholders of a comma-separated list, in order."""
    items = []
    pos = 0
    pattern = re.compile(r"`([^`]+)`|" + re.escape(RUNTIME_PLACEHOLDER))
    for m in pattern.finditer(text):
        items.append(m.group(1) if m.group(1) else None)
        pos = m.end()
    return items


def parse_scalar_default(kind, text):
    text = text.strip()
    if kind == "bool":
        if text not in ("true", "false"):
            fail("bad bool default %r" % text)
        return text == "true"
    if kind in ("int32", "uint32", "uint16"):
        return int(text)
    if kind == "double":
        return float(text)
    if kind == "string":
        if text == "empty string":
            return ""
        m = re.fullmatch(r'"([^"]*)"', text)
        if not m:
            fail("bad string default %r" % text)
        return m.group(1)
    if kind == "json":
        if text != "empty":
            fail("bad JSON default %r" % text)
        return None
    fail("no scalar default for %s" % kind)


def parse_items(text):
    """'[1, empty string, 0]' -> [1, '', 0]; 'empty list' -> []."""
    text = re.sub(r"\s*\(one element\)", "", text.strip())
    if text == "empty list":
        return []
    m = re.fullmatch(r"\[(.*)\]", text)
    if not m:
        fail("bad structured default %r" % text)
    items = []
    for part in m.group(1).split(","):
        part = part.strip()
        if part == "empty string":
            items.append("")
        elif part in ("true", "false"):
            items.append(part == "true")
        else:
            items.append(int(part))
    return items


def parse(path):
    keys = []  # dicts: name, block, kind, ctype, default, runtime
    block = None
    kind = None
    for raw in section_lines(path):
        line = raw.rstrip()
        m = re.match(r"^(Audio|Video|Network|General) block \((\d+) keys\):", line)
        if m:
            block = m.group(1).lower()
            if int(m.group(2)) != BLOCK_COUNTS[block]:
                fail("block %s announces %s keys" % (block, m.group(2)))
            kind = None
            continue
        if block is None:
            continue
        m = re.match(r"^- (.+?) \((\d+)\)(.*)$", line)
        if m:
            kind_text, rest = m.group(1), m.group(3)
            if "structured kinds" in kind_text:
                kind = "table"
                continue
            if kind_text not in KINDS:
                fail("unknown kind %r" % kind_text)
            kind = KINDS[kind_text][0]
            dm = re.match(r"^, default (.+?)(?:, both with [^:]*)?: (.*)$", rest)
            if dm:
                add_names(keys, block, kind_text, dm.group(1), dm.group(2))
            continue
        m = re.match(r"^  - default (.+?): (.*)$", line)
        if m and kind not in (None, "table"):
            kind_text = [k for k, v in KINDS.items() if v[0] == kind][0]
            add_names(keys, block, kind_text, m.group(1), m.group(2))
            continue
        m = re.match(r"^\| `([^`]+)` \| ([^|]+?) \| ([^|]+?) \|$", line)
        if m and kind == "table":
            kind_text = m.group(2).strip()
            if kind_text not in KINDS:
                fail("unknown kind %r" % kind_text)
            kid, ctype = KINDS[kind_text]
            keys.append(make_key(m.group(1), block, kid, ctype, parse_items(m.group(3))))
        # Anything else after the last block (edge cases, check list) is prose.
        if line.startswith("Two bool keys") or line.startswith("Keys that carry"):
            block = None
    return keys


def make_key(name, block, kid, ctype, default, runtime=None):
    if kid == "strings" and name in ADDRESS_LIST_KEYS:
        ctype = "commons::AddressList"
    return {"name": name, "block": block, "kind": kid, "ctype": ctype, "default": default,
            "runtime": runtime}


def add_names(keys, block, kind_text, default_text, names_text):
    kid, ctype = KINDS[kind_text]
    if kid in ("bool", "int32", "uint32", "uint16", "double", "string", "json"):
        default = parse_scalar_default(kid, default_text)
    else:
        default = parse_items(default_text)
    for name in split_names(names_text):
        if name is None:
            if kid != "bool" or block != "network":
                fail("placeholder outside the network block's bools")
            const, name_const = RUNTIME_NAMES["true" if default else "false"]
            keys.append(make_key(None, block, kid, ctype, default, (const, name_const)))
        else:
            keys.append(make_key(name, block, kid, ctype, default))


def check_counts(keys):
    if len(keys) != TOTAL:
        fail("%d keys, expected %d" % (len(keys), TOTAL))
    for block, count in BLOCK_COUNTS.items():
        n = sum(1 for k in keys if k["block"] == block)
        if n != count:
            fail("block %s has %d keys, expected %d" % (block, n, count))
    for kind, count in KIND_COUNTS.items():
        n = sum(1 for k in keys if k["kind"] == kind)
        if n != count:
            fail("kind %s has %d keys, expected %d" % (kind, n, count))
    n = sum(1 for k in keys if k["kind"] not in KIND_COUNTS)
    if n != STRUCTURED_COUNT:
        fail("%d structured keys, expected %d" % (n, STRUCTURED_COUNT))
    names = [k["name"] for k in keys if k["name"]]
    if len(set(names)) != len(names):
        dup = sorted({n for n in names if names.count(n) > 1})
        fail("names listed twice: %s" % ", ".join(dup))
    consts = [const_name(k) for k in keys]
    if len(set(consts)) != len(consts):
        fail("two names map to one constant")
    if sum(1 for k in keys if k["runtime"]) != 2:
        fail("expected two switches named by us")
    missing = CHECKED_KEYS - set(names)
    if missing:
        fail("checked keys not in the table: %s" % ", ".join(sorted(missing)))


def const_name(key):
    if key["runtime"]:
        return key["runtime"][0]
    parts = re.split(r"[._]", key["name"])
    return "k" + "".join(p[:1].upper() + p[1:] for p in parts if p)


def name_expr(key):
    return key["runtime"][1] if key["runtime"] else c_string(key["name"])


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


# ---- stored text, as the library's JSON writer prints it --------------------

def json_number(value):
    # The library's JSON writer: integral values in the int range as integers,
    # other integral values without a fraction, the rest with six decimals
    # (exponent form outside 1e-6 .. 1e9).
    if isinstance(value, float):
        if value == int(value):
            return str(int(value)) if abs(value) < 2**31 else "%.0f" % value
        if abs(value) < 1e-6 or abs(value) > 1e9:
            return "%e" % value
        return "%f" % value
    return str(value)


def json_text(key):
    d, kind = key["default"], key["kind"]
    if kind == "bool":
        return "true" if d else "false"
    if kind in ("int32", "uint32", "uint16", "double"):
        return json_number(d)
    if kind == "string":
        return '"' + d + '"'
    if kind == "json":
        return ""
    parts = []
    for item in d:
        if isinstance(item, bool):
            parts.append("true" if item else "false")
        elif isinstance(item, str):
            parts.append('"' + item + '"')
        else:
            parts.append(str(item))
    return "[" + ",".join(parts) + "]"


# ---- C++ ----------------------------------------------------------------------

HEADER_TOP = """\
// Generated by gen_call_param_keys.py from the call parameter key table; edit
// the table and run the script again rather than this file.
//
// Every parameter a call knows, named once. A connection's parameter store
// holds each of them from the moment the store exists (see call_params.h for
// the writers). Read and write them through these objects, never through
// spelled-out names.
#ifndef ZP_RTC_PARAMS_CALL_PARAM_KEYS_H
#define ZP_RTC_PARAMS_CALL_PARAM_KEYS_H

#include <cstdint>
#include <string>

#include "commons/config/param_config.h"
#include "rtc/params/call_switch_keys.h"

namespace zorva::rtc {

"""


def cpp_value(key):
    d, kind = key["default"], key["kind"]
    if kind == "bool":
        return "true" if d else "false"
    if kind == "int32":
        return str(d)
    if kind in ("uint32", "uint16"):
        return str(d) + "u"
    if kind == "double":
        return repr(float(d))
    if kind == "string":
        return c_string(d)
    def item(v):
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, str):
            return c_string(v) if v else "std::string()"
        return str(v)
    return key["ctype"] + "{" + ", ".join(item(v) for v in d) + "}"


SCALAR_TABLES = [
    ("bool", "bool", "Bool"),
    ("int32", "int", "Int"),
    ("uint32", "uint32_t", "Uint32"),
    ("uint16", "uint16_t", "Uint16"),
    ("double", "double", "Double"),
    ("string", "const char*", "String"),
]


def gen_header(keys):
    out = [HEADER_TOP]
    for block in BLOCKS:
        bk = [k for k in keys if k["block"] == block]
        out.append("// ---- %s block (%d keys) ----\n\n" % (block, len(bk)))
        for k in bk:
            if k["runtime"]:
                continue  # declared in call_switch_keys.h
            out.append("extern const commons::ConfigKey<%s> %s;  // %s\n"
                       % (k["ctype"], const_name(k), k["name"]))
        out.append("\n")
    out.append("}  // namespace zorva::rtc\n\n#endif  // ZP_RTC_PARAMS_CALL_PARAM_KEYS_H\n")
    return "".join(out)


def gen_source(keys):
    out = ["""\
// Generated by gen_call_param_keys.py from the call parameter key table; edit
// the table and run the script again rather than this file.
#include "rtc/params/call_param_keys.h"

#include "rtc/params/call_param_defaults.h"

namespace zorva::rtc {

"""]
    for k in keys:
        out.append("const commons::ConfigKey<%s> %s(%s);\n" % (k["ctype"], const_name(k), name_expr(k)))
    out.append("\nnamespace {\n\n")
    for block in BLOCKS:
        bk = [k for k in keys if k["block"] == block and k["name"] not in CHECKED_KEYS]
        for kind, ctype, suffix in SCALAR_TABLES:
            items = [k for k in bk if k["kind"] == kind]
            if not items:
                continue
            keytype = "std::string" if kind == "string" else ctype
            out.append("constexpr CallParamDefault<%s, %s> kCallParam%s%sDefaults[] = {\n"
                       % (keytype, ctype, block.capitalize(), suffix))
            for k in items:
                out.append("    {&%s, %s},\n" % (const_name(k), cpp_value(k)))
            out.append("};\n\n")
        items = [k for k in bk if k["kind"] == "json"]
        if items:
            out.append("constexpr const commons::ConfigKey<commons::JsonValue>* "
                       "kCallParam%sJsonKeys[] = {\n" % block.capitalize())
            for k in items:
                out.append("    &%s,\n" % const_name(k))
            out.append("};\n\n")
    out.append("}  // namespace\n\n")
    for block in BLOCKS:
        bk = [k for k in keys if k["block"] == block and k["name"] not in CHECKED_KEYS]
        out.append("void write%sDefaultValues(int64_t store) {\n" % block.capitalize())
        for kind, ctype, suffix in SCALAR_TABLES:
            if any(k["kind"] == kind for k in bk):
                out.append("  writeCallParamDefaults(store, kCallParam%s%sDefaults);\n"
                           % (block.capitalize(), suffix))
        if any(k["kind"] == "json" for k in bk):
            out.append("  writeCallParamEmptyJson(store, kCallParam%sJsonKeys);\n" % block.capitalize())
        for k in bk:
            if k["kind"] in KIND_COUNTS:
                continue
            out.append("  writeCallParamDefault(store, %s, %s);\n" % (const_name(k), cpp_value(k)))
        out.append("}\n\n")
    out.append("}  // namespace zorva::rtc\n")
    return "".join(out)


def gen_expected(keys):
    out = ["// Generated by gen_call_param_keys.py: name, block, stored text of every\n"
           "// call parameter after the default writers ran.\n"]
    for k in keys:
        name = name_expr(k) if k["runtime"] else c_string(k["name"])
        if k["runtime"]:
            name = "zorva::rtc::" + name
        out.append("{%s, %s, %s},\n" % (name, c_string(k["block"]), c_string(json_text(k))))
    return "".join(out)


def main():
    if len(sys.argv) < 2:
        fail(__doc__)
    root = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "..", "..", "..")
    keys = parse(sys.argv[1])
    check_counts(keys)
    files = {
        "src/rtc/params/call_param_keys.h": gen_header(keys),
        "src/rtc/params/call_param_keys.cpp": gen_source(keys),
        "tests/rtc/call_param_expected.inc": gen_expected(keys),
    }
    for rel, text in files.items():
        with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
            f.write(text)
    print("gen_call_param_keys: %d keys written" % len(keys))


if __name__ == "__main__":
    main()

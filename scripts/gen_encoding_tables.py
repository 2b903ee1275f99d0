#!/usr/bin/env python3
"""Writes the tables of the text decoders from the WHATWG Encoding Standard's
data (encodings.json and the index-*.txt files, https://encoding.spec.whatwg.org/,
licensed under CC BY 4.0):

- http/src/http/encoding_tables.inc: the label table, the single-byte indexes,
  the multi-byte indexes as uint16 arrays (Big5's code points beyond the BMP
  all lie in plane 2 and are marked in a bit set) and the gb18030 ranges;
- http/tests/single_byte_oracle.inc: for each single-byte encoding, the bytes
  0x80-0xFF that Python's matching codec decodes, with Python's text for
  them, as an independent check of the single-byte tables. Before writing,
  the script checks that Python's codecs agree with the indexes on those
  bytes, apart from the differences listed in PYTHON_DIFFERENCES.

Usage: scripts/gen_encoding_tables.py [DATA_DIR]
DATA_DIR defaults to ../shared/whatwg-encoding beside the repository.
"""
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLES_OUT = os.path.join(ROOT, "http", "src", "http", "encoding_tables.inc")
ORACLE_OUT = os.path.join(ROOT, "http", "tests", "single_byte_oracle.inc")

# Encoding name -> enumerator of tavlo::http::Encoding (text_decode.h), in
# the order of encodings.json.
ENUMERATORS = {
    "UTF-8": "Utf8", "IBM866": "Ibm866", "ISO-8859-2": "Iso8859_2", "ISO-8859-3": "Iso8859_3",
    "ISO-8859-4": "Iso8859_4", "ISO-8859-5": "Iso8859_5", "ISO-8859-6": "Iso8859_6",
    "ISO-8859-7": "Iso8859_7", "ISO-8859-8": "Iso8859_8", "ISO-8859-8-I": "Iso8859_8I",
    "ISO-8859-10": "Iso8859_10", "ISO-8859-13": "Iso8859_13", "ISO-8859-14": "Iso8859_14",
    "ISO-8859-15": "Iso8859_15", "ISO-8859-16": "Iso8859_16", "KOI8-R": "Koi8R", "KOI8-U": "Koi8U",
    "macintosh": "Macintosh", "windows-874": "Windows874", "windows-1250": "Windows1250",
    "windows-1251": "Windows1251", "windows-1252": "Windows1252", "windows-1253": "Windows1253",
    "windows-1254": "Windows1254", "windows-1255": "Windows1255", "windows-1256": "Windows1256",
    "windows-1257": "Windows1257", "windows-1258": "Windows1258", "x-mac-cyrillic": "XMacCyrillic",
    "GBK": "Gbk", "gb18030": "Gb18030", "Big5": "Big5", "EUC-JP": "EucJp",
    "ISO-2022-JP": "Iso2022Jp", "Shift_JIS": "ShiftJis", "EUC-KR": "EucKr",
    "replacement": "Replacement", "UTF-16BE": "Utf16Be", "UTF-16LE": "Utf16Le",
    "x-user-defined": "XUserDefined",
}

# The encodings that share ISO-8859-8's index.
SHARED_INDEX = {"ISO-8859-8-I": "ISO-8859-8"}

# Python codec for each single-byte encoding, and the bytes where the codec
# and the standard's index are known to differ (Python's koi8_u is KOI8-U
# proper; the standard's KOI8-U has the Belarusian/Ukrainian letters of
# KOI8-RU at 0xAE and 0xBE).
PYTHON_CODECS = {
    "IBM866": "cp866", "ISO-8859-2": "iso8859_2", "ISO-8859-3": "iso8859_3",
    "ISO-8859-4": "iso8859_4", "ISO-8859-5": "iso8859_5", "ISO-8859-6": "iso8859_6",
    "ISO-8859-7": "iso8859_7", "ISO-8859-8": "iso8859_8", "ISO-8859-8-I": "iso8859_8",
    "ISO-8859-10": "iso8859_10", "ISO-8859-13": "iso8859_13", "ISO-8859-14": "iso8859_14",
    "ISO-8859-15": "iso8859_15", "ISO-8859-16": "iso8859_16", "KOI8-R": "koi8_r",
    "KOI8-U": "koi8_u", "macintosh": "mac_roman", "windows-874": "cp874",
    "windows-1250": "cp1250", "windows-1251": "cp1251", "windows-1252": "cp1252",
    "windows-1253": "cp1253", "windows-1254": "cp1254", "windows-1255": "cp1255",
    "windows-1256": "cp1256", "windows-1257": "cp1257", "windows-1258": "cp1258",
    "x-mac-cyrillic": "mac_cyrillic",
}
PYTHON_DIFFERENCES = {"KOI8-U": {0xAE, 0xBE}}

LICENCE = """\
// Source: the WHATWG Encoding Standard (https://encoding.spec.whatwg.org/),
// its encodings.json and index files. Copyright (c) WHATWG (Apple, Google,
// Mozilla, Microsoft). The standard is licensed under the Creative Commons
// Attribution 4.0 International License (CC BY 4.0,
// https://creativecommons.org/licenses/by/4.0/); portions of it incorporated
// into source code, as here, are licensed under the BSD 3-Clause License:
//
// Redistribution and use in source and binary forms, with or without
// modification, are permitted provided that the following conditions are met:
// 1. Redistributions of source code must retain the above copyright notice,
//    this list of conditions and the following disclaimer.
// 2. Redistributions in binary form must reproduce the above copyright
//    notice, this list of conditions and the following disclaimer in the
//    documentation and/or other materials provided with the distribution.
// 3. Neither the name of the copyright holder nor the names of its
//    contributors may be used to endorse or promote products derived from
//    this software without specific prior written permission.
// THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS"
// AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE
// IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE
// ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR CONTRIBUTORS BE
// LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR
// CONSEQUENTIAL DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF
// SUBSTITUTE GOODS OR SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS
// INTERRUPTION) HOWEVER CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN
// CONTRACT, STRICT LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE)
// ARISING IN ANY WAY OUT OF THE USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE
// POSSIBILITY OF SUCH DAMAGE.
//
// Changed: the indexes are rewritten as C++ arrays.
"""


def read_index(data_dir, name):
    """Returns ({pointer: code point}, identifier) of index-<name>.txt."""
    entries, identifier = {}, ""
    with open(os.path.join(data_dir, f"index-{name}.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("# Identifier:"):
                identifier = line.split(":", 1)[1].strip()
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            entries[int(fields[0])] = int(fields[1], 16)
    return entries, identifier


def number_lines(values, per_line=16):
    out = []
    for i in range(0, len(values), per_line):
        out.append("    " + ",".join(str(v) for v in values[i:i + per_line]) + ",")
    return "\n".join(out)


def index_array(c_name, entries, mask=0xFFFF):
    """A uint16 array from the first to the last pointer of the index; 0
    stands for a pointer without a code point (no index maps to U+0000)."""
    first, last = min(entries), max(entries)
    values = []
    for p in range(first, last + 1):
        cp = entries.get(p, 0)
        assert cp & mask or p not in entries, (c_name, p)
        values.append(cp & mask)
    return (f"inline constexpr std::uint16_t {c_name}Data[] = {{\n{number_lines(values)}\n}};\n"
            f"inline constexpr IndexTable {c_name}{{{c_name}Data, {first}, {len(values)}}};\n")


def generate_tables(data_dir, encodings):
    parts = ["// Generated by scripts/gen_encoding_tables.py; do not edit.\n", LICENCE]
    identifiers = []

    # Labels, sorted for binary search.
    labels = sorted((label, ENUMERATORS[e["name"]]) for e in encodings for label in e["labels"])
    assert len({label for label, _ in labels}) == len(labels), "duplicate label"
    assert all(label == label.lower() and label.isascii() for label, _ in labels)
    parts.append(f"\n// Every label of every encoding ({len(labels)}), sorted.\n")
    parts.append("inline constexpr LabelEntry kLabels[] = {\n")
    parts.extend(f'    {{"{label}", Encoding::{enum}}},\n' for label, enum in labels)
    parts.append("};\n")

    parts.append("\n// Encoding names, in the order of the Encoding enumerators.\n")
    parts.append("inline constexpr std::string_view kEncodingNames[] = {\n")
    parts.extend(f'    "{e["name"]}",\n' for e in encodings)
    parts.append("};\n")
    for i, e in enumerate(encodings):
        parts.append(f"static_assert(static_cast<int>(Encoding::{ENUMERATORS[e['name']]}) == {i});\n")

    # Single-byte indexes: code points of bytes 0x80-0xFF, one row per
    # encoding from IBM866 to x-mac-cyrillic.
    single = [e["name"] for e in encodings if e["heading"] == "Legacy single-byte encodings"]
    parts.append("\n// Code points of bytes 0x80-0xFF (0: none), one row per single-byte\n"
                 f"// encoding from Encoding::{ENUMERATORS[single[0]]} to "
                 f"Encoding::{ENUMERATORS[single[-1]]}.\n")
    parts.append(f"inline constexpr std::uint16_t kSingleByte[{len(single)}][128] = {{\n")
    for name in single:
        index, ident = read_index(data_dir, SHARED_INDEX.get(name, name).lower())
        if name not in SHARED_INDEX:
            identifiers.append((name.lower(), ident))
        assert max(index) < 128 and max(index.values()) <= 0xFFFF
        row = [index.get(p, 0) for p in range(128)]
        parts.append(f"    // {name}\n    {{\n{number_lines(row)}\n    }},\n")
    parts.append("};\n")
    for i, name in enumerate(single):
        parts.append(f"static_assert(static_cast<int>(Encoding::{ENUMERATORS[name]}) - "
                     f"static_cast<int>(Encoding::{ENUMERATORS[single[0]]}) == {i});\n")

    # Multi-byte indexes (all BMP except Big5's plane-2 code points).
    for name, c_name in [("jis0208", "kJis0208"), ("jis0212", "kJis0212"), ("euc-kr", "kEucKr"),
                         ("gb18030", "kGb18030")]:
        index, ident = read_index(data_dir, name)
        identifiers.append((name, ident))
        assert max(index.values()) <= 0xFFFF
        parts.append(f"\n// index {name}: pointer -> code point.\n")
        parts.append(index_array(c_name, index))

    big5, ident = read_index(data_dir, "big5")
    identifiers.append(("big5", ident))
    assert all(cp <= 0xFFFF or 0x20000 <= cp <= 0x2FFFF for cp in big5.values())
    parts.append("\n// index Big5: pointer -> code point (low 16 bits; kBig5Plane2 marks\n"
                 "// the pointers whose code point lies in plane 2, U+20000-U+2FFFF).\n")
    parts.append(index_array("kBig5", big5))
    words = [0] * ((max(big5) + 32) // 32)
    for p, cp in big5.items():
        if cp > 0xFFFF:
            words[p // 32] |= 1 << (p % 32)
    parts.append(f"inline constexpr std::uint32_t kBig5Plane2[] = {{\n{number_lines(words, 8)}\n}};\n")

    ranges, ident = read_index(data_dir, "gb18030-ranges")
    identifiers.append(("gb18030-ranges", ident))
    pointers = sorted(ranges)
    parts.append("\n// index gb18030 ranges: the first pointer of each range and its code point.\n")
    parts.append(f"inline constexpr std::uint32_t kGb18030RangePointers[] = {{\n"
                 f"{number_lines(pointers, 10)}\n}};\n")
    parts.append(f"inline constexpr std::uint32_t kGb18030RangeCodePoints[] = {{\n"
                 f"{number_lines([ranges[p] for p in pointers], 10)}\n}};\n")

    header = "// Index identifiers:\n" + "".join(f"//   {n}: {i}\n" for n, i in identifiers)
    parts.insert(2, header)
    return "".join(parts)


def c_string(data):
    return '"' + "".join(f"\\x{b:02x}" for b in data) + '"'


def generate_oracle(data_dir, encodings):
    parts = ["// Generated by scripts/gen_encoding_tables.py from Python's codecs; do not edit.\n",
             "// For each single-byte encoding: the bytes 0x80-0xFF that the matching Python\n",
             "// codec decodes (less the bytes where it is known to differ from the Encoding\n",
             "// Standard) and Python's text for them, as UTF-8.\n",
             "inline constexpr SingleByteOracle kSingleByteOracle[] = {\n"]
    for e in encodings:
        name = e["name"]
        if e["heading"] != "Legacy single-byte encodings":
            continue
        codec = PYTHON_CODECS[name]
        index, _ = read_index(data_dir, SHARED_INDEX.get(name, name).lower())
        data, text = bytearray(), ""
        for b in range(0x80, 0x100):
            if b in PYTHON_DIFFERENCES.get(name, ()):
                assert ord(bytes([b]).decode(codec)) != index.get(b - 0x80), (name, b)
                continue
            try:
                ch = bytes([b]).decode(codec)
            except UnicodeDecodeError:
                continue
            if ord(ch) != index.get(b - 0x80):
                sys.exit(f"{name} byte 0x{b:02X}: Python's {codec} gives U+{ord(ch):04X}, "
                         f"the index {index.get(b - 0x80)}")
            data.append(b)
            text += ch
        parts.append(f'    {{"{name}",\n     {c_string(data)},\n'
                     f"     {c_string(text.encode('utf-8'))}}},\n")
    parts.append("};\n")
    return "".join(parts)


def main():
    data_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "..", "shared", "whatwg-encoding")
    with open(os.path.join(data_dir, "encodings.json"), encoding="utf-8") as f:
        groups = json.load(f)
    encodings = [dict(e, heading=g["heading"]) for g in groups for e in g["encodings"]]
    assert [e["name"] for e in encodings] == list(ENUMERATORS), "encoding list changed"
    for path, text in [(TABLES_OUT, generate_tables(data_dir, encodings)),
                       (ORACLE_OUT, generate_oracle(data_dir, encodings))]:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        print(f"wrote {os.path.relpath(path, ROOT)} ({len(text)} bytes)")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the Unicode property tables used by the IDL lexer.

Two sorted tables of inclusive code point ranges:
  kAlnumRanges        letters and numbers of any script (categories L*, N*)
  kUnprintableRanges  characters not shown as themselves in debug text:
                      those str.isprintable() rejects (other, separators but
                      space) and the combining marks (Mn, Me), which cannot
                      stand on their own
"""
import sys
import unicodedata


def ranges(pred):
    out = []
    start = None
    for cp in range(0x110000):
        if pred(cp):
            if start is None:
                start = cp
        elif start is not None:
            out.append((start, cp - 1))
            start = None
    if start is not None:
        out.append((start, 0x10FFFF))
    return out


def is_alnum(cp):
    return unicodedata.category(chr(cp))[0] in "LN"


def is_unprintable(cp):
    ch = chr(cp)
    return not ch.isprintable() or unicodedata.category(ch) in ("Mn", "Me")


def emit(out, name, table):
    out.write(f"inline constexpr CodeRange {name}[] = {{\n")
    for i in range(0, len(table), 4):
        row = ", ".join(f"{{0x{a:X}, 0x{b:X}}}" for a, b in table[i:i + 4])
        out.write(f"    {row},\n")
    out.write("};\n\n")


def main():
    version = unicodedata.unidata_version
    with open(sys.argv[1], "w", encoding="ascii") as out:
        out.write(f"// Generated from Unicode {version}; do not edit.\n")
        out.write("// Needs CodeRange { char32_t first, last; } in scope.\n\n")
        out.write(f'inline constexpr char kUnicodeVersion[] = "{version}";\n\n')
        emit(out, "kAlnumRanges", ranges(is_alnum))
        emit(out, "kUnprintableRanges", ranges(is_unprintable))


if __name__ == "__main__":
    main()

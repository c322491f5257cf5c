#!/usr/bin/env python3
"""Writes the Unicode property tables used by the IDL lexer."""
import sys
import unicodedata

with open(sys.argv[1], "w", encoding="ascii") as out:
    out.write(f"// Generated from Unicode {unicodedata.unidata_version}; do not edit.\n")

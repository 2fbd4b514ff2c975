#!/usr/bin/env python3
"""Prints, from `lsdvd -x -Ox` XML (argument 1) and dvd_cells output (argument 2), the lines
disc_info should print: titles of 100 sectors or more, in title-set order, renumbered."""
import math
import sys
import xml.etree.ElementTree as ET

sectors = {}
for line in open(sys.argv[2]):
    words = line.split()
    if not words or words[0] != "vts":
        continue  # libdvdread's own notes
    key = (int(words[1]), int(words[3]))
    total = 0
    for i, w in enumerate(words):
        if w == "cells":
            cells = [tuple(map(int, c.split("-"))) for c in words[i + 1].split(",")]
            total += max(last for _, last in cells) - cells[0][0]
    sectors[key] = total

text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
root = ET.fromstring(text[text.index("<?xml"):])  # libdvdread's notes come first
tracks = sorted(root.findall("track"), key=lambda t: (int(t.findtext("vts")), int(t.findtext("ttn"))))
n = 0
for t in tracks:
    if sectors[(int(t.findtext("vts")), int(t.findtext("ttn")))] < 100:
        continue
    n += 1
    audio = ",".join(
        "%s/%s/%s" % (a.findtext("langcode") or "-", a.findtext("format").strip(), a.findtext("channels"))
        for a in t.findall("audio")) or "-"
    subs = ",".join(s.findtext("langcode") or "-" for s in t.findall("subp")) or "-"
    print("title %d length %d chapters %d audio %s subpictures %s" %
          (n, math.floor(float(t.findtext("length"))), len(t.findall("chapter")), audio, subs))

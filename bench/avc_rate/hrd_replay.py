#!/usr/bin/env python3
"""Replays the coded picture buffer of H.264 Annex C (C.1) over an elementary stream.

Reads ffmpeg's trace_headers log of the stream on standard input: the packet sizes, the NAL HRD
parameters of the sequence parameter set and each access unit's buffering-period and
picture-timing values. Prints the packet count, the bits and the first buffer violation, if any;
exits 1 on a violation."""
import re
import sys

field = re.compile(r"^\[trace_headers @ [^\]]+\] \d+\s+(\S+)\s+\S+ = (-?\d+)$")
packet = re.compile(r"Packet: (\d+) bytes")

sps = {}
units = []  # [bytes, initial delay or None, cpb removal delay or None]
in_sps = False
for line in sys.stdin:
    line = line.rstrip("\n")
    m = packet.search(line)
    if m:
        units.append([int(m.group(1)), None, None])
        continue
    if line.endswith("] Sequence Parameter Set"):
        in_sps = True
        continue
    m = field.match(line)
    if not m:
        if "] " in line and not line.split("] ", 1)[1][:1].isdigit():
            in_sps = False
        continue
    name, value = m.group(1), int(m.group(2))
    if in_sps and name not in sps:
        sps[name] = value
    elif units and name == "initial_cpb_removal_delay[0]" and units[-1][1] is None:
        units[-1][1] = value
    elif units and name == "cpb_removal_delay" and units[-1][2] is None:
        units[-1][2] = value

R = (sps["bit_rate_value_minus1[0]"] + 1) * 2 ** (6 + sps["bit_rate_scale"])
S = (sps["cpb_size_value_minus1[0]"] + 1) * 2 ** (4 + sps["cpb_size_scale"])
cbr = sps["cbr_flag[0]"]
tc = sps["num_units_in_tick"] / sps["time_scale"]
eps = 1e-9

tr, tai, taf = [], [], []
prev_taf = 0.0
t_nb = 0.0
delay = 0.0
problem = None
for n, (size, init, crd) in enumerate(units):
    if init is not None:
        if init > 90000 * S / R:
            problem = problem or f"picture {n}: initial_cpb_removal_delay {init} above 90000 x S / R"
        delay = init / 90000
    if n == 0:
        if init is None:
            print("the first access unit carries no buffering period")
            sys.exit(1)
        t = init / 90000
    else:
        t = t_nb + tc * (crd or 0)
    if init is not None:
        t_nb = t
    a = 0.0 if n == 0 else (prev_taf if cbr else max(prev_taf, t - delay))
    f = a + size * 8 / R
    tr.append(t)
    tai.append(a)
    taf.append(f)
    prev_taf = f
    if f > t + eps:
        problem = problem or f"picture {n}: underflow, its last bit arrives {(f - t) * 1e3:.3f} ms after its removal"

# Overflow: the buffer just before each removal holds the bits that arrived and were not removed.
k = 0
for n in range(len(units)):
    t = tr[n]
    full = 0.0
    for j in range(n, len(units)):
        if tai[j] >= t:
            break
        full += min(units[j][0] * 8, (t - tai[j]) * R)
    if full > S + 1e-6 * S:
        problem = problem or f"picture {n}: overflow, {full:.0f} bits in a {S}-bit buffer"
        break

bits = sum(u[0] for u in units) * 8
print(f"packets {len(units)} bits {bits} R {R} S {S} cbr {cbr}")
if problem:
    print("violation:", problem)
    sys.exit(1)
print("no underflow, no overflow")

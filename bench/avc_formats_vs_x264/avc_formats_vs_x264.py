#!/usr/bin/env python3
"""avc_encode's 4:2:2 long-GOP coding (High 4:2:2) against x264 on a 720p clip, in one run.

The clip: the natural-looking still of avc_vs_x264 panned and zoomed, 4:2:2 at 10 bits (or 8 with
--depth 8). avc_encode codes it with profile_id 5 at that depth (chroma_format 3), x264 with
`--input-csp i422 --input-depth D --output-csp i422 --output-depth D --profile high422` at the
presets veryfast and medium (`--tune psnr`), both at the same four quantisers (avc_encode's I and
B pictures at QP - 3 and QP + 2, as x264's default ratios give; x264's 10-bit quantiser is QP + 12,
the same step), the same entropy coder, B frames, references
and I-picture distance, on all the cores the process may use. Printed: bits, PSNR (Y, U, V 6:1:1,
at the depth's peak) and frames per second of every run, and per x264 preset the BD-rate of
avc_encode against it on PSNR (negative: fewer bits for the same quality) and the ratio of frames
per second. With --compare OTHER_BUILD the avc_encode of another build tree (the one before a
change) codes the clip alike: its rows, its BD-rate against this build's and this build's speed
against it. Every stream is decoded by ffmpeg, which must report yuv422p10le (yuv422p at 8 bits).

Not part of CI; run it on a Release build, e.g.
    taskset -c 2-7 bench/avc_formats_vs_x264/avc_formats_vs_x264.py build/release
"""

import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "avc_vs_x264"))
import avc_vs_x264 as base  # noqa: E402  (the still, the BD-rate)

QPS = (22, 27, 32, 37)
PRESETS = ("veryfast", "medium")
RATE = 25
PIX = "yuv422p10le"  # yuv422p with --depth 8
PEAK = 1023


def fail(msg):
    print("avc_formats_vs_x264: error: " + msg, file=sys.stderr)
    sys.exit(1)


def run(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        fail("%s failed (%d): %s" % (os.path.basename(cmd[0]), r.returncode, r.stderr.decode(errors="replace")[-400:]))
    return r


def make_clip(still, out, w, h, frames):
    half = frames // 2
    zoom = "if(lt(on,{h}),1.3,1.3+0.4*(on-{h})/{h})".format(h=half)
    vf = ("zoompan=z='%s':x='(iw-iw/zoom)*on/%d':y='(ih-ih/zoom)*(0.3+0.4*on/%d)':d=1:s=%dx%d:fps=%d"
          % (zoom, frames, frames, w, h, RATE))
    run(["ffmpeg", "-v", "error", "-loop", "1", "-i", still, "-vf", vf + ",format=" + PIX, "-frames:v", str(frames),
         "-f", "rawvideo", "-y", out])


def psnr(ref, test, w, h, work):
    """Average PSNR (Y, U, V weighted 6:1:1 per picture) at the 10-bit peak."""
    log = os.path.join(work, "psnr.log")
    raw = ["-s", "%dx%d" % (w, h), "-pix_fmt", PIX, "-f", "rawvideo"]
    run(["ffmpeg", "-v", "error"] + raw + ["-i", test] + raw + ["-i", ref, "-lavfi",
         "[0][1]psnr=stats_file=%s" % log.replace(":", "\\:"), "-f", "null", "-"])
    vals = []
    for line in open(log):
        f = dict(kv.split(":", 1) for kv in line.split() if ":" in kv)
        p = [100.0 if float(f[k]) <= 0 else 10 * math.log10(PEAK * PEAK / float(f[k]))
             for k in ("mse_y", "mse_u", "mse_v")]
        vals.append((6 * p[0] + p[1] + p[2]) / 8)
    return sum(vals) / len(vals)


def decode(stream, out):
    r = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=pix_fmt,profile",
             "-of", "csv=p=0", stream])
    info = r.stdout.decode().strip()
    if PIX not in info:
        fail("%s decodes as %s, not %s" % (os.path.basename(stream), info, PIX))
    run(["ffmpeg", "-v", "error", "-threads", "1", "-i", stream, "-f", "rawvideo", "-pix_fmt", PIX, "-y", out])
    return info


def encode_avc(args, clip, w, h, frames, qp, work, tool=None):
    out, dec = os.path.join(work, "a.264"), os.path.join(work, "a.dec.yuv")
    b = args.bframes
    cmd = [tool or args.avc_encode, "-q", "-i", clip, "-w", str(w), "-h", str(h), "--pix", PIX, "-r", "%d/1" % RATE,
           "-n", str(frames), "-o", out]
    if args.level is not None:
        cmd += ["--perf", str(args.level)]
    cmd += ["profile_id=5", "bit_depth_luma=%d" % args.depth, "bit_depth_chroma=%d" % args.depth,
            "chroma_format=3", "interlace_mode=0",
            "cb_offset=0", "cr_offset=0", "entropy_coding_mode=%d" % args.entropy,
            "use_b_slices=%d" % (1 if b else 0), "reordering_delay=%d" % (b + 1),
            "num_reference_frames=%d" % args.refs, "idr_interval=%d" % args.keyint, "bit_rate_mode=1",
            "quant_pI=%d" % max(0, qp - 3), "quant_pP=%d" % qp, "quant_pB=%d" % min(51, qp + 2)]
    t0 = time.perf_counter()
    run(cmd)
    t = time.perf_counter() - t0
    decode(out, dec)
    return os.path.getsize(out) * 8, psnr(clip, dec, w, h, work), frames / t


def encode_x264(args, clip, w, h, frames, qp, preset, work):
    out, dec = os.path.join(work, "x.264"), os.path.join(work, "x.dec.yuv")
    d = str(args.depth)
    cmd = ["x264", "--quiet", "--input-res", "%dx%d" % (w, h), "--input-csp", "i422", "--input-depth", d,
           "--output-csp", "i422", "--output-depth", d, "--profile", "high422", "--fps", str(RATE),
           "--frames", str(frames), "--preset", preset, "--tune", "psnr", "--bframes", str(args.bframes),
           "--ref", str(args.refs), "--keyint", str(args.keyint), "--threads", str(args.threads),
           # x264 takes a 10-bit quantiser with the depth's offset (QP + 12).
           "--qp", str(qp + 12 if args.depth == 10 else qp)]
    if not args.entropy:
        cmd.append("--no-cabac")
    t0 = time.perf_counter()
    run(cmd + ["-o", out, clip])
    t = time.perf_counter() - t0
    decode(out, dec)
    return os.path.getsize(out) * 8, psnr(clip, dec, w, h, work), frames / t


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build", help="build tree holding bin/avc_encode")
    ap.add_argument("--frames", type=int, default=120)
    ap.add_argument("--size", default="1280x720")
    ap.add_argument("--bframes", type=int, default=3)
    ap.add_argument("--refs", type=int, default=3)
    ap.add_argument("--keyint", type=int, default=250)
    ap.add_argument("--entropy", type=int, choices=(0, 1), default=1, help="1 CABAC (default), 0 CAVLC")
    ap.add_argument("--level", type=int, default=None, help="avc_encode --perf level (default: the preset's)")
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--depth", type=int, choices=(8, 10), default=10, help="sample depth (default 10)")
    ap.add_argument("--compare", help="another build tree whose avc_encode codes the clip alike")
    ap.add_argument("--keep", help="keep the clip and streams in this folder")
    args = ap.parse_args()
    global PIX, PEAK
    if args.depth == 8:
        PIX, PEAK = "yuv422p", 255
    args.avc_encode = os.path.join(args.build, "bin", "avc_encode")
    if not os.access(args.avc_encode, os.X_OK):
        fail("no avc_encode in %s/bin" % args.build)
    other = os.path.join(args.compare, "bin", "avc_encode") if args.compare else None
    if other and not os.access(other, os.X_OK):
        fail("no avc_encode in %s/bin" % args.compare)
    for tool in ("ffmpeg", "ffprobe", "x264"):
        if not shutil.which(tool):
            fail(tool + " missing")
    w, h = (int(v) for v in args.size.split("x"))
    work = args.keep or tempfile.mkdtemp(prefix="avc_formats_")
    os.makedirs(work, exist_ok=True)
    try:
        still, clip = os.path.join(work, "still.png"), os.path.join(work, "clip.yuv")
        base.make_still(still)
        make_clip(still, clip, w, h, args.frames)
        print("%dx%d %d-bit 4:2:2, %d frames, %s, %d B frames, %d references, %d threads"
              % (w, h, args.depth, args.frames, "CABAC" if args.entropy else "CAVLC", args.bframes, args.refs,
                 args.threads))
        print("%-16s %4s %12s %8s %8s" % ("encoder", "QP", "bits", "PSNR", "fps"))
        runs = {}
        for name in ("avc_encode",) + (("compared",) if other else ()) + PRESETS:
            runs[name] = []
            for qp in QPS:
                if name == "avc_encode":
                    r = encode_avc(args, clip, w, h, args.frames, qp, work)
                elif name == "compared":
                    r = encode_avc(args, clip, w, h, args.frames, qp, work, other)
                else:
                    r = encode_x264(args, clip, w, h, args.frames, qp, name, work)
                runs[name].append(r)
                print("%-16s %4d %12d %8.3f %8.2f" % (("x264 " + name) if name in PRESETS else name, qp, *r))
        print()
        print("%-16s %12s %10s" % ("against", "BD-rate", "fps ratio"))
        ours = runs["avc_encode"]
        fps = sum(r[2] for r in ours) / len(ours)
        for p in (("compared",) if other else ()) + PRESETS:
            theirs = runs[p]
            label = "x264 " + p if p in PRESETS else p
            bd = base.fmt_bd([(b, q) for b, q, _ in theirs], [(b, q) for b, q, _ in ours], label)
            print("%-16s %12s %10.2f" % (label, bd, fps / (sum(r[2] for r in theirs) / len(theirs))))
        for n in base.NOTES:
            print("  * " + n)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

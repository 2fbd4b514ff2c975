#!/usr/bin/env python3
"""avc_encode's field pictures and macroblock-adaptive frames against x264's interlaced coding on a 1080i25 clip, in one run.

The clip: a natural-looking still (clouds over a fractal, made by ffmpeg) panned and zoomed at 50
frames per second, woven into 25 interlaced frames per second by ffmpeg's interlace filter (top
field first). avc_encode codes it as field pictures (interlace_mode=1), as macroblock-adaptive
frames of field pairs (interlace_mode=2) and, for reference, as
progressive frames of the woven pictures; x264 codes it with --tff (its interlaced coding) at the
presets veryfast and medium. All at the same four quantisers, CAVLC, the same B frames and
references. Printed: bits, PSNR (Y, U, V 6:1:1) and frames per second of every run, and per x264
preset the BD-rate of avc_encode's fields against it (negative: fewer bits for the same quality)
and the ratio of frames per second. Every avc_encode stream is decoded by ffmpeg and compared
with the engine's reconstruction.

Not part of CI; run it on a Release build, e.g.
    taskset -c 2-7 bench/avc_interlaced_vs_x264/avc_interlaced_vs_x264.py build/release
"""

import argparse
import filecmp
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

QPS = (22, 27, 32, 37)
PRESETS = ("veryfast", "medium")


def fail(msg):
    print("avc_interlaced_vs_x264: error: " + msg, file=sys.stderr)
    sys.exit(1)


def run(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        fail("%s failed (%d): %s" % (os.path.basename(cmd[0]), r.returncode, r.stderr.decode(errors="replace")[-400:]))
    return r


def make_clip(out, w, h, frames, work):
    still = os.path.join(work, "still.png")
    big = "%dx%d" % (w * 3 // 2, h * 3 // 2)
    run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
         "color=gray:s=96x54,noise=alls=100:all_seed=7,scale=%s:flags=bicubic,format=yuv444p" % big,
         "-f", "lavfi", "-i", "mandelbrot=size=%s:rate=1:start_scale=1.5:end_scale=1.5,format=yuv444p" % big,
         "-filter_complex", "[0][1]blend=all_expr='A*0.5+B*0.5',noise=alls=4,gblur=sigma=0.7",
         "-frames:v", "1", "-y", still])
    n = 2 * frames
    vf = ("zoompan=z='1.2+0.2*on/%d':x='(iw-iw/zoom)*on/%d':y='(ih-ih/zoom)*on/%d':d=1:s=%dx%d:fps=50"
          % (n, n, n, w, h))
    run(["ffmpeg", "-v", "error", "-loop", "1", "-i", still, "-vf", vf + ",interlace=scan=tff,format=yuv420p",
         "-frames:v", str(frames), "-f", "rawvideo", "-y", out])


def psnr(ref, test, w, h, work):
    log = os.path.join(work, "psnr.log")
    raw = ["-s", "%dx%d" % (w, h), "-pix_fmt", "yuv420p", "-f", "rawvideo"]
    run(["ffmpeg", "-v", "error"] + raw + ["-i", test] + raw + ["-i", ref, "-lavfi",
         "[0][1]psnr=stats_file=%s" % log.replace(":", "\\:"), "-f", "null", "-"])
    vals = []
    for line in open(log):
        f = dict(kv.split(":", 1) for kv in line.split() if ":" in kv)
        p = [100.0 if float(f[k]) <= 0 else 10 * math.log10(255 * 255 / float(f[k])) for k in ("mse_y", "mse_u", "mse_v")]
        vals.append((6 * p[0] + p[1] + p[2]) / 8)
    return sum(vals) / len(vals)


def polyfit3(x, y):
    a = [[sum(xi ** (i + j) for xi in x) for j in range(4)] + [sum(yi * xi ** i for xi, yi in zip(x, y))]
         for i in range(4)]
    for c in range(4):
        p = max(range(c, 4), key=lambda r: abs(a[r][c]))
        a[c], a[p] = a[p], a[c]
        for r in range(4):
            if r != c:
                f = a[r][c] / a[c][c]
                a[r] = [u - f * v for u, v in zip(a[r], a[c])]
    return [a[i][4] / a[i][i] for i in range(4)]


def bd_rate(ref, test):
    qa, qb = [q for _, q in ref], [q for _, q in test]
    lo, hi = max(min(qa), min(qb)), min(max(qa), max(qb))
    if hi - lo < 0.25:
        return None
    ca = polyfit3(qa, [math.log(r) for r, _ in ref])
    cb = polyfit3(qb, [math.log(r) for r, _ in test])

    def integral(c):
        return sum(c[i] * (hi ** (i + 1) - lo ** (i + 1)) / (i + 1) for i in range(4))

    return (math.exp((integral(cb) - integral(ca)) / (hi - lo)) - 1) * 100


def encode_avc(args, clip, w, h, frames, qp, mode, work):
    out, rec, dec = (os.path.join(work, n) for n in ("a.264", "a.rec.yuv", "a.dec.yuv"))
    cmd = [args.avc_encode, "-q", "-i", clip, "-w", str(w), "-h", str(h), "-r", "25/1", "-n", str(frames),
           "-o", out, "--recon", rec, "profile_id=3", "entropy_coding_mode=0", "cb_offset=0", "cr_offset=0",
           "interlace_mode=%d" % mode, "frame_mbs_mode=%d" % (1 if mode else 0),
           "use_b_slices=%d" % (1 if args.bframes else 0), "reordering_delay=%d" % (args.bframes + 1),
           "num_reference_frames=%d" % args.refs, "idr_interval=%d" % args.keyint, "bit_rate_mode=1",
           "quant_pI=%d" % max(0, qp - 3), "quant_pP=%d" % qp, "quant_pB=%d" % min(51, qp + 2)]
    t = time.time()
    run(cmd)
    fps = frames / (time.time() - t)
    run(["ffmpeg", "-v", "error", "-i", out, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", dec])
    if not filecmp.cmp(dec, rec, shallow=False):
        fail("the decoded stream differs from the reconstruction (qp %d, interlace_mode %d)" % (qp, mode))
    return os.path.getsize(out) * 8, psnr(clip, rec, w, h, work), fps


def encode_x264(args, clip, w, h, frames, qp, preset, work):
    out, dec = os.path.join(work, "x.264"), os.path.join(work, "x.dec.yuv")
    cmd = ["x264", "--quiet", "--input-res", "%dx%d" % (w, h), "--fps", "25", "--frames", str(frames),
           "--preset", preset, "--tune", "psnr", "--tff", "--no-cabac", "--qp", str(qp), "--bframes",
           str(args.bframes), "--ref", str(args.refs), "--keyint", str(args.keyint), "-o", out, clip]
    t = time.time()
    run(cmd)
    fps = frames / (time.time() - t)
    run(["ffmpeg", "-v", "error", "-i", out, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", dec])
    return os.path.getsize(out) * 8, psnr(clip, dec, w, h, work), fps


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", help="a build tree with bin/avc_encode")
    ap.add_argument("--size", default="1920x1080")
    ap.add_argument("--frames", type=int, default=60)
    ap.add_argument("--bframes", type=int, default=2)
    ap.add_argument("--refs", type=int, default=2)
    ap.add_argument("--keyint", type=int, default=25)
    args = ap.parse_args()
    args.avc_encode = os.path.join(args.build, "bin", "avc_encode")
    if not os.access(args.avc_encode, os.X_OK):
        fail("no %s" % args.avc_encode)
    for tool in ("ffmpeg", "x264"):
        if not shutil.which(tool):
            fail("%s missing" % tool)
    w, h = (int(v) for v in args.size.split("x"))
    work = tempfile.mkdtemp(prefix="avc_interlaced_")
    try:
        clip = os.path.join(work, "clip.yuv")
        make_clip(clip, w, h, args.frames, work)
        runs = {}
        for name, fn in (("avc fields", lambda qp: encode_avc(args, clip, w, h, args.frames, qp, 1, work)),
                         ("avc mbaff", lambda qp: encode_avc(args, clip, w, h, args.frames, qp, 2, work)),
                         ("avc frames", lambda qp: encode_avc(args, clip, w, h, args.frames, qp, 0, work))) + tuple(
                ("x264 " + p, (lambda p: lambda qp: encode_x264(args, clip, w, h, args.frames, qp, p, work))(p))
                for p in PRESETS):
            runs[name] = [fn(qp) for qp in QPS]
        print("%dx%d interlaced (tff), %d frames, CAVLC, %d B frames, %d references" %
              (w, h, args.frames, args.bframes, args.refs))
        print("%-14s %4s %12s %8s %8s" % ("run", "QP", "kbit/s", "PSNR", "fps"))
        for name, rs in runs.items():
            for qp, (bits, q, fps) in zip(QPS, rs):
                print("%-14s %4d %12.1f %8.3f %8.2f" % (name, qp, bits * 25 / args.frames / 1000, q, fps))
        for ours in ("avc fields", "avc mbaff"):
            mine = [(b, q) for b, q, _ in runs[ours]]
            fps_mine = sum(f for _, _, f in runs[ours]) / len(QPS)
            for name in ["avc frames"] + ["x264 " + p for p in PRESETS]:
                ref = [(b, q) for b, q, _ in runs[name]]
                fps_ref = sum(f for _, _, f in runs[name]) / len(QPS)
                d = bd_rate(ref, mine)
                print("%s against %-14s BD-rate %s, fps ratio %.2f" %
                      (ours, name, "n/a" if d is None else "%+.1f%%" % d, fps_mine / fps_ref))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

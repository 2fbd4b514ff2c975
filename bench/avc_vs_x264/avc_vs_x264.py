#!/usr/bin/env python3
"""avc_encode against x264 on the same long clips, side by side in one run.

Clips (made with ffmpeg, in a temporary folder removed at exit): a natural-looking still (clouds at
several scales over a fractal with smooth areas) panned and zoomed, and the same with strong
temporal noise, at 1280x720 and 1920x1080. Every clip is coded by avc_encode at its performance
levels and by x264 (--tune psnr, CAVLC unless --cabac, the same B frames and references) with the
presets ultrafast, veryfast and medium, at four quantisers each, on all the cores this process may
use. First, per clip, the defaults rows: both encoders as a user meets them at target rates
(avc_encode's default video type and level given only the rate, x264 at each preset), with their
speed ratio and BD-rate. Then the tuned rows, per clip and preset: frames per second of both encoders, their ratio and the BD-rate
of avc_encode against x264 on PSNR and on SSIM (negative: avc_encode needs fewer bits for the same
quality); per clip also adaptive quantisation on against off. Rate rows code the same clips at the
same bit rates (--bitrate in one pass and in two passes) and add each encoder's error against the
target rate. Every avc_encode stream is decoded by ffmpeg and compared with the engine's
reconstruction.

Not part of CI; run it on a Release build, e.g.
    taskset -c 2-7 bench/avc_vs_x264/avc_vs_x264.py build/release
"""

import argparse
import math
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

PRESETS = ("ultrafast", "veryfast", "medium")
QPS = (22, 27, 32, 37)
RATE = 25
# Target rates (kbit/s) of the defaults rows when no --rates are given.
DEFAULT_LADDER = (1000, 2000, 4000, 8000)


def fail(msg):
    print("avc_vs_x264: error: " + msg, file=sys.stderr)
    sys.exit(1)


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if r.returncode != 0:
        fail("%s failed (%d): %s" % (os.path.basename(cmd[0]), r.returncode, r.stderr.decode(errors="replace")[-400:]))
    return r


# ---- clips ----

STILL = "2880x1620"


def make_still(path):
    """A natural-looking still: clouds at three scales; below the sky line a fractal with smooth areas."""
    def clouds(size, strength, seed):
        return ["-f", "lavfi", "-i", "color=gray:s=%s,noise=alls=%d:all_seed=%d,scale=%s:flags=bicubic,format=yuv444p"
                % (size, strength, seed, STILL)]
    run(["ffmpeg", "-v", "error"] + clouds("36x20", 100, 11) + clouds("144x81", 100, 12) + clouds("720x405", 80, 13) +
        ["-f", "lavfi", "-i", "mandelbrot=size=%s:rate=1:start_scale=1.5:end_scale=1.5:inner=mincol,format=yuv444p" % STILL,
         "-filter_complex",
         "[0][1]blend=all_expr='A*0.6+B*0.4'[a];[a][2]blend=all_expr='A*0.75+B*0.25'[b];"
         "[b][3]blend=all_expr='if(lt(Y,H*0.45),A,A*0.35+B*0.65)',noise=alls=5,gblur=sigma=0.7,"
         "eq=contrast=1.3:gamma=0.85",
         "-frames:v", "1", "-y", path])


def make_clip(still, out, w, h, frames, noisy):
    # Half the clip pans at a steady zoom, the other half zooms in while it pans.
    half = frames // 2
    zoom = "if(lt(on,{h}),1.3,1.3+0.4*(on-{h})/{h})".format(h=half)
    vf = ("zoompan=z='%s':x='(iw-iw/zoom)*on/%d':y='(ih-ih/zoom)*(0.3+0.4*on/%d)':d=1:s=%dx%d:fps=%d"
          % (zoom, frames, frames, w, h, RATE))
    if noisy:
        vf += ",noise=alls=14:allf=t"
    run(["ffmpeg", "-v", "error", "-loop", "1", "-i", still, "-vf", vf + ",format=yuv420p", "-frames:v", str(frames),
         "-f", "rawvideo", "-y", out])


# ---- measures ----

def quality(ref, test, w, h, work):
    """Average PSNR (Y, U, V weighted 6:1:1 per picture) and average luma SSIM in dB."""
    size = "%dx%d" % (w, h)
    raw = ["-s", size, "-pix_fmt", "yuv420p", "-f", "rawvideo"]
    plog, slog = os.path.join(work, "psnr.log"), os.path.join(work, "ssim.log")
    run(["ffmpeg", "-v", "error"] + raw + ["-i", test] + raw + ["-i", ref, "-lavfi",
         "[0][1]psnr=stats_file=%s;[0][1]ssim=stats_file=%s" % (plog.replace(":", "\\:"), slog.replace(":", "\\:")),
         "-f", "null", "-"])

    def fields(line):
        return dict(kv.split(":", 1) for kv in line.split() if ":" in kv)

    ps = []
    for line in open(plog):
        f = fields(line)
        mse = [float(f["mse_y"]), float(f["mse_u"]), float(f["mse_v"])]
        pp = [100.0 if m <= 0 else 10 * math.log10(255 * 255 / m) for m in mse]
        ps.append((6 * pp[0] + pp[1] + pp[2]) / 8)
    ss = [float(fields(line)["Y"]) for line in open(slog)]
    s = sum(ss) / len(ss)
    return sum(ps) / len(ps), (100.0 if s >= 1 else -10 * math.log10(1 - s))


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
    """Bjontegaard rate difference of `test` against `ref`, lists of (bits, quality): the log-rate
    fitted as a cubic in the quality, both integrated over the common quality range."""
    qa, qb = [q for _, q in ref], [q for _, q in test]
    lo, hi = max(min(qa), min(qb)), min(max(qa), max(qb))
    if hi - lo < 0.25:
        return None
    ca = polyfit3(qa, [math.log(r) for r, _ in ref])
    cb = polyfit3(qb, [math.log(r) for r, _ in test])

    def integral(c):
        return sum(c[i] * (hi ** (i + 1) - lo ** (i + 1)) / (i + 1) for i in range(4))

    return (math.exp((integral(cb) - integral(ca)) / (hi - lo)) - 1) * 100


def bd_rate_linear(ref, test):
    """The same difference with the log-rate interpolated linearly between the measured points: a
    check on the cubic fit, which can swing wildly where a curve has a sharp knee (noise that stops
    being coded)."""
    def at(curve, q):
        pts = sorted((qq, math.log(r)) for r, qq in curve)
        for (q0, l0), (q1, l1) in zip(pts, pts[1:]):
            if q0 <= q <= q1:
                return l0 + (l1 - l0) * (q - q0) / (q1 - q0) if q1 > q0 else l0
        return None
    qa, qb = [q for _, q in ref], [q for _, q in test]
    lo, hi = max(min(qa), min(qb)), min(max(qa), max(qb))
    if hi - lo < 0.25:
        return None
    n = 400
    d = [at(test, lo + (hi - lo) * (i + 0.5) / n) - at(ref, lo + (hi - lo) * (i + 0.5) / n) for i in range(n)]
    return (math.exp(sum(d) / n) - 1) * 100


NOTES = []


def fmt_bd(ref, test, what):
    """The cubic-fit BD-rate; marked with '*' (and noted under the table) when the linear
    interpolation of the same points differs from it by more than 10 points."""
    v, lin = bd_rate(ref, test), bd_rate_linear(ref, test)
    if v is None:
        return "   n/a"
    if lin is not None and abs(v - lin) > 10:
        NOTES.append("%s: cubic %+.1f%%, linear %+.1f%%" % (what, v, lin))
        return "%+6.1f%%*" % v
    return "%+6.1f%% " % v


# ---- encoders ----

class Run:
    def __init__(self, bits, psnr, ssim_db, fps, kbps=None, frames=0):
        self.bits, self.psnr, self.ssim, self.fps = bits, psnr, ssim_db, fps
        # Error of the measured rate against the target, percent (rate runs only).
        self.error = None if kbps is None else (bits * RATE / frames / (kbps * 1000) - 1) * 100


def avc_command(args, clip, w, h, frames, level, out, rec):
    cmd = [args.avc_encode, "-q", "-i", clip, "-w", str(w), "-h", str(h), "-r", "%d/1" % RATE, "-n", str(frames),
           "-o", out, "--recon", rec]
    if level is not None:
        cmd += ["--perf", str(level)]
    b = args.bframes
    return cmd + ["profile_id=3", "interlace_mode=0", "cb_offset=0", "cr_offset=0",
                  "entropy_coding_mode=%d" % args.entropy,
                  "use_b_slices=%d" % (1 if b else 0), "reordering_delay=%d" % (b + 1),
                  "num_reference_frames=%d" % args.refs, "idr_interval=%d" % args.keyint]


def encode_avc(args, clip, w, h, frames, qp, level, extra, work, kbps=None, passes=1):
    """Constant quantisers at `qp`, or the average rate `kbps` (kbit/s) in one or two passes."""
    out, rec, dec = (os.path.join(work, n) for n in ("a.264", "a.rec.yuv", "a.dec.yuv"))
    cmd = avc_command(args, clip, w, h, frames, level, out, rec)
    if kbps is None:
        cmd += ["bit_rate_mode=1",
                # x264's default quantiser steps between picture types (ipratio 1.4, pbratio 1.3).
                "quant_pI=%d" % max(0, qp - 3), "quant_pP=%d" % qp, "quant_pB=%d" % min(51, qp + 2)]
    else:
        # Average rate without a buffer model, as x264's --bitrate without --vbv-*; the level
        # follows the rate (the engine holds the rate to the limit of the preset's level).
        cmd += ["bit_rate_mode=2", "hrd_maintain=0", "bit_rate=%d" % (kbps * 1000),
                "max_bit_rate=%d" % (kbps * 1000), "level_id=100"]
    cmd += extra + args.avc_field
    stats = os.path.join(work, "a.stats")
    t0 = time.perf_counter()
    if passes == 2:
        run(cmd + ["--pass", "1", "--stats", stats])
        run(cmd + ["--pass", "2", "--stats", stats])
    else:
        run(cmd)
    t = time.perf_counter() - t0
    run(["ffmpeg", "-v", "error", "-threads", "1", "-i", out, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", dec])
    if not filecmp(dec, rec):
        print("warning: avc_encode's reconstruction differs from ffmpeg's decoding (qp %d)" % qp, file=sys.stderr)
    p, s = quality(clip, dec, w, h, work)
    return Run(os.path.getsize(out) * 8, p, s, frames / t, kbps, frames)


def encode_x264(args, clip, w, h, frames, qp, preset, work, kbps=None, passes=1):
    out, dec = os.path.join(work, "x.264"), os.path.join(work, "x.dec.yuv")
    cmd = ["x264", "--quiet", "--input-res", "%dx%d" % (w, h), "--fps", str(RATE), "--frames", str(frames),
           "--preset", preset, "--tune", "psnr", "--bframes", str(args.bframes), "--ref", str(args.refs),
           "--keyint", str(args.keyint), "--threads", str(args.threads)]
    cmd += ["--qp", str(qp)] if kbps is None else ["--bitrate", str(kbps)]
    if not args.entropy:
        cmd.append("--no-cabac")
    cmd += args.x264_option
    stats = os.path.join(work, "x.stats")
    t0 = time.perf_counter()
    if passes == 2:
        run(cmd + ["--pass", "1", "--stats", stats, "-o", os.devnull, clip])
        run(cmd + ["--pass", "2", "--stats", stats, "-o", out, clip])
    else:
        run(cmd + ["-o", out, clip])
    t = time.perf_counter() - t0
    run(["ffmpeg", "-v", "error", "-threads", "1", "-i", out, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", dec])
    p, s = quality(clip, dec, w, h, work)
    return Run(os.path.getsize(out) * 8, p, s, frames / t, kbps, frames)


def filecmp(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def curve(runs, key):
    return [(r.bits, getattr(r, key)) for r in runs]


def mean_fps(runs):
    return sum(r.fps for r in runs) / len(runs)


def rate_error(runs):
    """Mean and largest error against the target rate over a ladder, percent: "mean/largest"."""
    e = [abs(r.error) for r in runs if r.error is not None]
    return "%.1f/%.1f" % (sum(e) / len(e), max(e)) if e else ""


def cpu_children():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def timed(cmd):
    """Wall seconds and CPU seconds (user and system) of one run."""
    c0, t0 = cpu_children(), time.perf_counter()
    run(cmd)
    return time.perf_counter() - t0, cpu_children() - c0


def scaling_table(args, clip, w, h, frames, name, work):
    """Both encoders as a user meets them (avc_encode's default video type and level, x264
    --preset veryfast), at one target rate without a buffer model, with each thread count; the
    runs of one thread count follow each other, so a shared machine's load falls on both alike."""
    kbps = args.scaling_kbps
    out = os.path.join(work, "s.264")
    bits = str(kbps * 1000)
    encoders = [("avc", args.avc_encode)] + ([("base", args.baseline)] if args.baseline else []) + [("x264", None)]

    def command(tool, threads):
        if tool is None:
            return ["x264", "--quiet", "--input-res", "%dx%d" % (w, h), "--fps", str(RATE), "--frames", str(frames),
                    "--preset", "veryfast", "--bitrate", str(kbps), "--threads", str(threads)] + \
                args.scaling_x264_option + ["-o", out, clip]
        kind = ["-t", args.scaling_type] if args.scaling_type else []
        return [tool, "-q"] + kind + ["-i", clip, "-w", str(w), "-h", str(h), "-r", "%d/1" % RATE, "-n", str(frames),
                                      "-o", out, "bit_rate_mode=2", "hrd_maintain=0", "bit_rate=" + bits,
                                      "max_bit_rate=" + bits, "level_id=100", "num_threads=%d" % threads] + \
            args.avc_field

    counts = [int(t) for t in args.scaling.split(",")]
    best = {}
    for threads in counts:
        for label, tool in encoders:
            runs = [timed(command(tool, threads)) for _ in range(args.scaling_runs)]
            best[label, threads] = min(runs)  # the least disturbed run
    kinds = "avc_encode %s, x264 --preset veryfast%s" % (
        "-t " + args.scaling_type if args.scaling_type else "defaults (its video type and level)",
        "".join(" " + o for o in args.scaling_x264_option))
    print("\n%s: thread scaling at %d kbit/s, %s, %d frames, best of %d" % (name, kbps, kinds, frames,
                                                                          args.scaling_runs))
    head = "%7s" % "threads" + "".join(" | %8s %7s %6s" % ("fps " + l, "speed-up", "cpu s") for l, _ in encoders)
    head += " | %8s" % "avc/x264"
    print(head)
    print("-" * len(head))
    for threads in counts:
        line = "%7d" % threads
        for label, _ in encoders:
            t, c = best[label, threads]
            line += " | %8.1f %7.2fx %6.1f" % (frames / t, best[label, counts[0]][0] / t, c)
        line += " | %7.2fx" % (best["x264", threads][0] / best["avc", threads][0])
        print(line)
    sys.stdout.flush()


def defaults_rows(args, clip, w, h, frames, name, ladder, work):
    """Both encoders as a user meets them at the ladder's target rates: avc_encode's default video
    type and level with only the rate given (no reconstruction written), against x264 at each
    preset with --tune psnr (its best PSNR, the stricter peer for a PSNR comparison)."""
    out, dec = os.path.join(work, "d.264"), os.path.join(work, "d.dec.yuv")

    def measure(cmd, kbps):
        t, cpu = timed(cmd)
        run(["ffmpeg", "-v", "error", "-threads", "1", "-i", out, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", dec])
        p, s = quality(clip, dec, w, h, work)
        r = Run(os.path.getsize(out) * 8, p, s, frames / t, kbps, frames)
        r.cpu_ms = 1000 * cpu / frames  # CPU (user and system) per picture
        return r

    def cpu_ms(runs):
        return sum(r.cpu_ms for r in runs) / len(runs)

    def avc(kbps):
        bits = str(kbps * 1000)
        return measure([args.avc_encode, "-q", "-i", clip, "-w", str(w), "-h", str(h), "-r", "%d/1" % RATE, "-n",
                        str(frames), "-o", out, "bit_rate_mode=2", "hrd_maintain=0", "bit_rate=" + bits,
                        "max_bit_rate=" + bits, "level_id=100", "num_threads=%d" % args.threads] + args.avc_field,
                       kbps)

    def x264(preset, kbps, extra=()):
        return measure(["x264", "--quiet", "--input-res", "%dx%d" % (w, h), "--fps", str(RATE), "--frames",
                        str(frames), "--preset", preset, "--tune", "psnr", "--bitrate", str(kbps), "--threads",
                        str(args.threads)] + list(extra) + ["-o", out, clip], kbps)

    # Without -t avc_encode puts an I picture every ten seconds at most, as x264 does (250): when
    # its longest distance differs (a video type named by --avc-field cannot, a frame rate may), the
    # rows marked "gop" give x264 the same one, to show how much of the gap that is.
    cfg = os.path.join(work, "d.cfg")
    run([args.avc_encode, "-q", "-i", clip, "-w", str(w), "-h", str(h), "-r", "%d/1" % RATE, "-n", "1", "-o", out,
         "--write-config", cfg] + args.avc_field)
    period = [int(l.split("=")[1]) for l in open(cfg) if l.split("=")[0].strip() == "MaxIntraPeriod"]

    a = [avc(k) for k in ladder]
    print("\n%s: defaults at %s kbit/s, %d threads (avc_encode's video type and level, only the rate given; x264 "
          "--preset P --tune psnr --bitrate)" % (name, ",".join(map(str, ladder)), args.threads))
    head = "%-14s | %8s %8s %6s | %11s %11s %6s | %9s %9s | %9s %9s" % (
        "peer", "fps avc", "fps peer", "ratio", "cpu ms/pic a", "cpu ms/pic p", "ratio", "BD PSNR", "BD SSIM",
        "err avc", "err peer")
    print(head)
    print("-" * len(head))
    peers = [(p, p, ()) for p in PRESETS]
    if period and 0 < period[0] != 250:
        peers += [("%s gop%d" % (p, period[0]), p, ("--keyint", str(period[0]))) for p in PRESETS[1:]]
    for label, preset, extra in peers:
        x = [x264(preset, k, extra) for k in ladder]
        what = "%s defaults against %s" % (name, label)
        print("%-14s | %8.1f %8.1f %6.2f | %11.1f %11.1f %6.2f | %9s %9s | %9s %9s" % (
            label, mean_fps(a), mean_fps(x), mean_fps(a) / mean_fps(x), cpu_ms(a), cpu_ms(x), cpu_ms(a) / cpu_ms(x),
            fmt_bd(curve(x, "psnr"), curve(a, "psnr"), what + ", PSNR"),
            fmt_bd(curve(x, "ssim"), curve(a, "ssim"), what + ", SSIM"), rate_error(a), rate_error(x)))
    sys.stdout.flush()


def probe_entropy(args, work):
    """The entropy coder avc_encode codes with when asked for CABAC: 1 when its stream says CABAC
    and ffmpeg decodes it as the engine reconstructed it, else 0 (CAVLC)."""
    clip, out, rec, dec = (os.path.join(work, n) for n in ("probe.yuv", "probe.264", "probe.rec", "probe.dec"))
    run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=176x144:r=%d" % RATE, "-frames:v", "4",
         "-pix_fmt", "yuv420p", "-f", "rawvideo", "-y", clip])
    cmd = [args.avc_encode, "-q", "-i", clip, "-w", "176", "-h", "144", "-r", "%d/1" % RATE, "-n", "4", "-o", out,
           "--recon", rec, "profile_id=3", "entropy_coding_mode=1"]
    if subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE).returncode != 0:
        return 0
    r = subprocess.run(["ffmpeg", "-hide_banner", "-i", out, "-c", "copy", "-bsf:v", "trace_headers", "-f", "null",
                        "-"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    flag = [l.split()[-1] for l in r.stdout.decode(errors="replace").splitlines()
            if "entropy_coding_mode_flag" in l]
    if not flag or flag[0] != "1":
        return 0
    run(["ffmpeg", "-v", "error", "-i", out, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", dec])
    return 1 if filecmp(dec, rec) else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "..", "build", "release"),
                    help="build tree with bin/avc_encode (Release; default build/release)")
    ap.add_argument("--frames", type=int, default=260, help="frames per clip (default 260)")
    ap.add_argument("--sizes", default="1280x720,1920x1080", help="clip sizes (default 1280x720,1920x1080)")
    ap.add_argument("--clips", default="natural,noisy", help="clip kinds (default natural,noisy)")
    ap.add_argument("--levels", default="default,15",
                    help="avc_encode performance levels, 'default' for the video type's (default: default,15)")
    ap.add_argument("--bframes", type=int, default=0, help="B frames between anchors, both encoders (default 0)")
    ap.add_argument("--refs", type=int, default=3, help="reference frames, both encoders (default 3)")
    ap.add_argument("--keyint", type=int, default=250, help="largest distance between I pictures, both (default 250)")
    ap.add_argument("--entropy", choices=("auto", "cavlc", "cabac"), default="auto",
                    help="entropy coder of both encoders (default auto: CABAC when avc_encode codes it, else CAVLC)")
    ap.add_argument("--cabac", action="store_true", help="the same as --entropy cabac")
    ap.add_argument("--rates", default="",
                    help="bit rates of the rate rows in kbit/s, e.g. 500,1000,2000,4000 (default: the rates of "
                         "x264 medium at the four QPs; 'none' for no rate rows)")
    ap.add_argument("--aq", default="40,40,60",
                    help="adaptive quantisation strengths of the AQ row (luma, contrast, complexity; '' for none)")
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)), help="x264 threads (default: all cores)")
    ap.add_argument("--avc-field", action="append", default=[], metavar="FIELD=VALUE",
                    help="passed to avc_encode as a settings assignment (repeatable)")
    ap.add_argument("--x264-option", action="append", default=[], metavar="OPT", help="passed to x264 (repeatable)")
    ap.add_argument("--scaling", default="1,2,4,8",
                    help="thread counts of the thread-scaling table (default 1,2,4,8; 'none' for no table); the "
                         "first is the base of the speed-up")
    ap.add_argument("--scaling-kbps", type=int, default=4000, help="target rate of the scaling table (default 4000)")
    ap.add_argument("--scaling-runs", type=int, default=1, help="runs per cell of the scaling table, best kept")
    ap.add_argument("--scaling-type", default="",
                    help="avc_encode video type (-t) of the scaling table instead of its default, e.g. baseline")
    ap.add_argument("--scaling-x264-option", action="append", default=[], metavar="OPT",
                    help="passed to x264 in the scaling table (repeatable), e.g. --profile=baseline beside "
                         "--scaling-type baseline")
    ap.add_argument("--scaling-only", action="store_true", help="only the thread-scaling table of every clip")
    ap.add_argument("--defaults-only", action="store_true",
                    help="only the defaults rows of every clip (and the scaling table unless --scaling none)")
    ap.add_argument("--baseline", default="",
                    help="another build tree whose avc_encode joins the scaling table (e.g. before a change)")
    args = ap.parse_args()
    if args.frames < 8:
        ap.error("--frames must be at least 8")
    args.avc_encode = os.path.join(args.build, "bin", "avc_encode")
    if not os.access(args.avc_encode, os.X_OK):
        fail("no avc_encode in '%s'" % os.path.join(args.build, "bin"))
    if args.baseline:
        args.baseline = os.path.join(args.baseline, "bin", "avc_encode")
        if not os.access(args.baseline, os.X_OK):
            fail("no avc_encode in '%s'" % os.path.dirname(args.baseline))
    if args.scaling != "none" and not all(t.isdigit() and int(t) > 0 for t in args.scaling.split(",")):
        ap.error("bad --scaling '%s'" % args.scaling)
    for tool in ("ffmpeg", "x264"):
        if not shutil.which(tool):
            fail("%s is not installed" % tool)
    sizes = []
    for s in args.sizes.split(","):
        w, _, h = s.partition("x")
        if not (w.isdigit() and h.isdigit()):
            ap.error("bad size '%s'" % s)
        sizes.append((int(w), int(h)))
    kinds = args.clips.split(",")
    for k in kinds:
        if k not in ("natural", "noisy"):
            ap.error("unknown clip kind '%s'" % k)
    levels = [None if l == "default" else int(l) for l in args.levels.split(",")]
    if args.cabac:
        args.entropy = "cabac"
    rates = None if args.rates in ("", "none") else [int(r) for r in args.rates.split(",")]

    work = tempfile.mkdtemp(prefix="avc_vs_x264.")
    try:
        still = os.path.join(work, "still.png")
        make_still(still)
        if args.entropy == "auto":
            args.entropy = probe_entropy(args, work)
        else:
            args.entropy = 1 if args.entropy == "cabac" else 0
        print("avc_encode %s | x264 --tune psnr%s --bframes %d --ref %d, threads %d | QPs %s | %d frames"
              % (args.avc_encode, "" if args.entropy else " --no-cabac", args.bframes, args.refs, args.threads,
                 ",".join(map(str, QPS)), args.frames))
        print("entropy coder: %s (entropy_coding_mode=%d)" % ("CABAC" if args.entropy else "CAVLC", args.entropy))
        if not args.scaling_only:
            print("BD-rate: avc_encode against the peer (negative: fewer bits for the same quality); AQ on: "
                  "adaptive_quant_strength=%s" % (args.aq or "none"))
            print("rate rows: --bitrate in one pass (abr) and two passes (2pass, fps over both passes), no buffer "
                  "model; rate error against the target in %, mean/largest over the rates")
        for (w, h) in sizes:
            for kind in kinds:
                clip = os.path.join(work, "clip.yuv")
                make_clip(still, clip, w, h, args.frames, kind == "noisy")
                name = "%s%d" % (kind, h)
                if args.scaling != "none":
                    scaling_table(args, clip, w, h, args.frames, name, work)
                if args.scaling_only:
                    continue
                if args.rates != "none":
                    # As a user meets both, before the tuned rows.
                    defaults_rows(args, clip, w, h, args.frames, name, rates or DEFAULT_LADDER, work)
                if args.defaults_only:
                    continue
                head = "%-14s %-10s %-10s | %8s %8s %6s | %9s %9s | %9s %9s" % (
                    "clip", "avc", "peer", "fps avc", "fps peer", "ratio", "BD PSNR", "BD SSIM", "err avc", "err peer")
                print("\n%s: tuned rows (the settings above for both encoders)" % name)
                print(head)
                print("-" * len(head))
                x = {p: [encode_x264(args, clip, w, h, args.frames, qp, p, work) for qp in QPS] for p in PRESETS}
                def row(label, peer, test, ref):
                    what = "%s %s against %s" % (name, label, peer)
                    print("%-14s %-10s %-10s | %8.1f %8.1f %6.2f | %9s %9s | %9s %9s" % (
                        name, label, peer, mean_fps(test), mean_fps(ref), mean_fps(test) / mean_fps(ref),
                        fmt_bd(curve(ref, "psnr"), curve(test, "psnr"), what + ", PSNR"),
                        fmt_bd(curve(ref, "ssim"), curve(test, "ssim"), what + ", SSIM"),
                        rate_error(test), rate_error(ref)))

                for level in levels:
                    a = [encode_avc(args, clip, w, h, args.frames, qp, level, [], work) for qp in QPS]
                    for p in PRESETS:
                        row("perf " + ("def" if level is None else str(level)), p, a, x[p])
                    if level is None and args.aq:
                        q = [encode_avc(args, clip, w, h, args.frames, qp, level, ["adaptive_quant_strength=" + args.aq],
                                        work) for qp in QPS]
                        row("AQ on", "AQ off", q, a)
                        row("AQ on", "veryfast", q, x["veryfast"])
                    sys.stdout.flush()
                if args.rates == "none":
                    continue
                # The same target rates for both encoders.
                ladder = rates or [max(1, int(round(r.bits * RATE / args.frames / 1000))) for r in x["medium"]]
                for passes, mode in ((1, "abr"), (2, "2pass")):
                    xr = {p: [encode_x264(args, clip, w, h, args.frames, None, p, work, k, passes) for k in ladder]
                          for p in PRESETS}
                    for level in levels:
                        a = [encode_avc(args, clip, w, h, args.frames, None, level, [], work, k, passes)
                             for k in ladder]
                        for p in PRESETS:
                            row("%s %s" % (mode, "def" if level is None else str(level)), p, a, xr[p])
                    sys.stdout.flush()
                print("%-14s rates %s kbit/s" % (name, ",".join(map(str, ladder))))
                sys.stdout.flush()
        if NOTES:
            print("\n* the cubic fit and the linear interpolation of the same points disagree (a sharp knee in "
                  "a curve); the linear figure is the safer reading:")
            for n in NOTES:
                print("  " + n)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)

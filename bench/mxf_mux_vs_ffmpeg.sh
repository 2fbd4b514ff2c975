#!/bin/sh
# The MXF multiplexer (mxf_mux_run: File Source -> ffmpeg demultiplexer -> MXF multiplexer -> file
# writer) against ffmpeg's own MXF writers, side by side in one run:
#   - a Matroska file of 1080i MPEG-2 at 50 Mb/s with 8-channel 24-bit PCM (SECONDS long, default
#     120) to OP1a, against `ffmpeg -i IN -c copy -f mxf OUT`,
#   - IMX 50 (720x608 I-frames at 50 Mb/s, 4-channel 16-bit PCM) to D-10 (profile 28), against
#     `ffmpeg -i IN -c copy -f mxf_d10 OUT`,
#   - DV 25 Mb/s (720x576, 4:2:0) with stereo 16-bit PCM to OP1a (profile 99), against
#     `ffmpeg -i IN -c copy -f mxf OUT`.
# Prints wall time, CPU time (user + sys) and peak RSS of both and their ratios (see `compare`).
#
# usage: [CORES=2,3] [RUNS=5] mxf_mux_vs_ffmpeg.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  a build tree with bin/mxf_mux_run, bin/regsvr and modules/ (default build/release)
# Needs ffmpeg, python3 and taskset. Not run in CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
seconds=${2:-120}
run=$build/bin/mxf_mux_run
[ -x "$run" ] || { echo "no mxf_mux_run in $build/bin" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SUITE_REGISTRY_DIR="$work/registry" XDG_CONFIG_HOME="$work/config"
mkdir -p "$SUITE_REGISTRY_DIR" "$XDG_CONFIG_HOME"
for m in dshow_runtime ffmpeg_filters mxf_mux; do "$build/bin/regsvr" "$build/modules/$m.so" >/dev/null 2>&1; done

echo "making the inputs ($seconds s each)..."
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=$seconds" \
  -f lavfi -i "sine=sample_rate=48000:frequency=440:duration=$seconds" \
  -filter_complex "[1:a]pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0[a]" -map 0:v -map "[a]" \
  -c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate 50M -maxrate 50M -bufsize 17825792 -g 12 -bf 2 \
  -flags +ildct+ilme -top 1 -c:a pcm_s24le "$work/hd.mkv"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=720x608:rate=25:duration=$seconds" \
  -f lavfi -i "sine=sample_rate=48000:frequency=440:duration=$seconds" \
  -filter_complex "[1:a]pan=4.0|c0=c0|c1=c0|c2=c0|c3=c0[a]" -map 0:v -map "[a]" \
  -c:v mpeg2video -pix_fmt yuv422p -minrate 50M -maxrate 50M -b:v 50M -g 1 -flags +ildct+low_delay -dc 10 \
  -intra_vlc 1 -non_linear_quant 1 -ps 1 -qmin 1 -qmax 3 -top 1 -bufsize 2000000 -rc_init_occupancy 2000000 \
  -rc_buf_aggressivity 0.25 -c:a pcm_s16le "$work/imx.mkv"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=720x576:rate=25:duration=$seconds" \
  -f lavfi -i "sine=sample_rate=48000:frequency=440:duration=$seconds" -map 0:v -map 1:a \
  -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2 "$work/dv.mkv"

# Both programs run on the same cores (CORES, default 2,3), taking turns which goes first, RUNS
# times each (default 5). Before each run the previous output is removed and the page cache written
# back, untimed: otherwise a run pays for freeing or writing back the file the run before it left,
# and that cost jumps with what the rest of the machine does. Prints the median wall seconds, the
# median CPU seconds (user + sys), the largest peak RSS (KiB) of each, the exit statuses, and the
# least and largest CPU ratio of the runs taken in turn, and the ratio of each program's least CPU
# time: on a shared virtual machine the kernel time of the same page-cache writes varies several
# times over from run to run, and such noise only ever adds, so the least times show what the
# programs themselves cost when the medians swing.
cores=${CORES:-2,3}
runs=${RUNS:-5}
compare() { # ours-output theirs-output -- ours... -- theirs...
  python3 - "$cores" "$runs" "$@" <<'PY'
import os, statistics, subprocess, sys, time
cores, runs, out_a, out_b = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
rest = sys.argv[6:]
cut = rest.index("--")
cmds = [(rest[:cut], out_a), (rest[cut + 1:], out_b)]
seen = [[], []]
rc = [0, 0]
def run(i):
    cmd, out = cmds[i]
    if os.path.exists(out):
        os.remove(out)
    os.sync()
    t = time.monotonic()
    p = subprocess.Popen(["taskset", "-c", cores] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    rc[i] = rc[i] or status
    seen[i].append((time.monotonic() - t, ru.ru_utime + ru.ru_stime, ru.ru_maxrss))
for r in range(runs):
    for i in ((0, 1) if r % 2 == 0 else (1, 0)):
        run(i)
ratios = [a[1] / b[1] for a, b in zip(*seen)]
for i in (0, 1):
    print("%.3f %d %d %.3f" % (statistics.median(x[0] for x in seen[i]), max(x[2] for x in seen[i]), rc[i],
                               statistics.median(x[1] for x in seen[i])), end=" ")
print("%.2f %.2f %.3f %.3f" % (min(ratios), max(ratios), min(x[1] for x in seen[0]), min(x[1] for x in seen[1])))
PY
}

report() { # name input ffmpeg-format [parameters...]
  name=$1 in=$2 fmt=$3
  shift 3
  size=$(stat -c %s "$in")
  set -- $(compare "$work/ours.mxf" "$work/theirs.mxf" -- "$run" "$@" -o "$work/ours.mxf" "$in" -- \
    ffmpeg -nostdin -v error -y -i "$in" -map 0 -c copy -f "$fmt" "$work/theirs.mxf")
  [ "$3" = 0 ] || echo "warning: mxf_mux_run failed on $name" >&2
  [ "$7" = 0 ] || echo "warning: ffmpeg failed on $name" >&2
  awk -v n="$name" -v s="$size" -v ta="$1" -v ra="$2" -v ca="$4" -v tb="$5" -v rb="$6" -v cb="$8" \
    -v lo="$9" -v hi="${10}" -v ma="${11}" -v mb="${12}" 'BEGIN {
    printf "%-5s %7.1f MB | ours %6.2f s %6.2f s CPU %6.1f MiB | ffmpeg %6.2f s %6.2f s CPU %6.1f MiB | time x%.2f CPU x%.2f (runs x%.2f-x%.2f, least x%.2f) RSS x%.2f\n",
      n, s / 1e6, ta, ca, ra / 1024, tb, cb, rb / 1024, ta / tb, ca / cb, lo, hi, ma / mb, ra / rb }'
}

echo "CPUs $cores, $runs runs each, taken in turn; medians of wall and CPU time, the largest peak RSS"
echo "input      size | ours: wall, CPU (user+sys), peak RSS | ffmpeg: the same | ours / ffmpeg"
report op1a "$work/hd.mkv" mxf
report imx "$work/imx.mkv" mxf_d10 -p Profile=28
report dv "$work/dv.mkv" mxf -p Profile=99

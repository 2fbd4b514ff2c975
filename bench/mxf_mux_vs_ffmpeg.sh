#!/bin/sh
# The MXF multiplexer (mxf_mux_run: File Source -> ffmpeg demultiplexer -> MXF multiplexer -> file
# writer) against ffmpeg's own MXF writers, side by side in one run:
#   - a Matroska file of 1080i MPEG-2 at 50 Mb/s with 8-channel 24-bit PCM (SECONDS long, default
#     120) to OP1a, against `ffmpeg -i IN -c copy -f mxf OUT`,
#   - IMX 50 (720x608 I-frames at 50 Mb/s, 4-channel 16-bit PCM) to D-10 (profile 28), against
#     `ffmpeg -i IN -c copy -f mxf_d10 OUT`,
#   - DV 25 Mb/s (720x576, 4:2:0) with stereo 16-bit PCM to OP1a (profile 99), against
#     `ffmpeg -i IN -c copy -f mxf OUT`.
# Prints wall time (best of three), CPU time (user + sys, least of three) and peak RSS of both and
# their ratios.
#
# usage: mxf_mux_vs_ffmpeg.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  a build tree with bin/mxf_mux_run, bin/regsvr and modules/ (default build/release)
# Needs ffmpeg and python3. Not run in CI.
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

# Best wall seconds of three runs, peak RSS (KiB), exit status and the least CPU seconds (user + sys)
# of a run of a command, output thrown away.
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
best, rc, cpu = None, 0, None
for _ in range(3):
    t = time.monotonic()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    rc = rc or subprocess.call(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    wall = time.monotonic() - t
    used = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    best = wall if best is None else min(best, wall)
    cpu = used if cpu is None else min(cpu, used)
print("%.3f %d %d %.3f" % (best, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, rc, cpu))
PY
}

report() { # name input ffmpeg-format [parameters...]
  name=$1 in=$2 fmt=$3
  shift 3
  size=$(stat -c %s "$in")
  ours=$(measure "$run" "$@" -o "$work/ours.mxf" "$in")
  theirs=$(measure ffmpeg -nostdin -v error -y -i "$in" -map 0 -c copy -f "$fmt" "$work/theirs.mxf")
  set -- $ours $theirs
  [ "$3" = 0 ] || echo "warning: mxf_mux_run failed on $name" >&2
  [ "$7" = 0 ] || echo "warning: ffmpeg failed on $name" >&2
  awk -v n="$name" -v s="$size" -v ta="$1" -v ra="$2" -v ca="$4" -v tb="$5" -v rb="$6" -v cb="$8" 'BEGIN {
    printf "%-5s %7.1f MB | ours %6.2f s %6.2f s CPU %6.1f MiB | ffmpeg %6.2f s %6.2f s CPU %6.1f MiB | time x%.2f CPU x%.2f RSS x%.2f\n",
      n, s / 1e6, ta, ca, ra / 1024, tb, cb, rb / 1024, ta / tb, ca / cb, ra / rb }'
}

echo "input      size | ours: wall, CPU (user+sys), peak RSS | ffmpeg: the same | ours / ffmpeg"
report op1a "$work/hd.mkv" mxf
report imx "$work/imx.mkv" mxf_d10 -p Profile=28
report dv "$work/dv.mkv" mxf -p Profile=99

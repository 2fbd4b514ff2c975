#!/bin/sh
# The MXF demultiplexer filter (mxf_demux_run into null sinks) against
# `ffmpeg -i F -map 0 -c copy -f null -` on two generated files, side by side in one run:
#   - 1080i MPEG-2 at 50 Mb/s with 8-channel 24-bit PCM (SECONDS long, default 120),
#   - DNxHD 1080p at 120 Mb/s (DNXHD_SECONDS long, default 30),
#   - clip-wrapped OP-Atom 24-bit mono PCM (SECONDS long), as ffmpeg's mxf_opatom writes it.
# Prints wall time, CPU time (user + sys), throughput and peak RSS of both and their ratios (also with
# our sinks reading the units' bytes), the floor (one read of the file into a reused 1 MiB buffer, dd,
# against the same ffmpeg run) and the peak RSS each further active output pin costs (the 8-channel
# file with "Separate audio channels": 10 pins instead of 2).
#
# usage: mxf_demux_vs_ffmpeg.sh [BUILD_DIR] [SECONDS] [DNXHD_SECONDS]
#   BUILD_DIR  a build tree with bin/mxf_demux_run, bin/regsvr and modules/ (default build/release)
# Needs ffmpeg and python3. Not run in CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
seconds=${2:-120}
dnx_seconds=${3:-30}
run=$build/bin/mxf_demux_run
[ -x "$run" ] || { echo "no mxf_demux_run in $build/bin" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A private registry with the two modules the graph needs.
export SUITE_REGISTRY_DIR="$work/registry" XDG_CONFIG_HOME="$work/config"
mkdir -p "$SUITE_REGISTRY_DIR" "$XDG_CONFIG_HOME"
"$build/bin/regsvr" "$build/modules/dshow_runtime.so" >/dev/null
"$build/bin/regsvr" "$build/modules/mxf_demux.so" >/dev/null

echo "making the files ($seconds s of MPEG-2, $dnx_seconds s of DNxHD)..."
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=$seconds" \
  -f lavfi -i "sine=sample_rate=48000:frequency=440:duration=$seconds" \
  -filter_complex "[1:a]pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0[a]" -map 0:v -map "[a]" \
  -c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate 50M -maxrate 50M -bufsize 17825792 -g 12 -bf 2 \
  -flags +ildct+ilme -top 1 -c:a pcm_s24le -f mxf "$work/mpeg2.mxf"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=$dnx_seconds" \
  -c:v dnxhd -b:v 120M -pix_fmt yuv422p -f mxf "$work/dnxhd.mxf"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=sample_rate=48000:frequency=440:duration=$seconds" \
  -c:a pcm_s24le -ac 1 -f mxf_opatom "$work/pcm_atom.mxf"

# Both programs run on the same cores (MXF_BENCH_CPUS, default 2,3; empty: unpinned), in turns, five
# rounds: per program the best wall seconds, its peak RSS (KiB), the first failing exit status and the
# least CPU seconds (user + sys) of a run, output thrown away. Arguments: ours... -- peer...
cpus=${MXF_BENCH_CPUS-2,3}
pin=""
if [ -n "$cpus" ] && command -v taskset >/dev/null 2>&1; then pin="taskset -c $cpus"; fi
measure() {
  python3 - "$@" <<'PY'
import os, subprocess, sys, time
cut = sys.argv.index("--")
cmds = [sys.argv[1:cut], sys.argv[cut + 1:]]
best, rss, rc, cpu = [None, None], [0, 0], [0, 0], [None, None]
for _ in range(5):
    for i, cmd in enumerate(cmds):
        t = time.monotonic()
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, use = os.wait4(p.pid, 0)
        wall = time.monotonic() - t
        rc[i] = rc[i] or os.waitstatus_to_exitcode(status)
        used = use.ru_utime + use.ru_stime
        best[i] = wall if best[i] is None else min(best[i], wall)
        cpu[i] = used if cpu[i] is None else min(cpu[i], used)
        rss[i] = max(rss[i], use.ru_maxrss)
print(" ".join("%.3f %d %d %.3f" % (best[i], rss[i], rc[i], cpu[i]) for i in range(2)))
PY
}

report() { # name file [option of ours]
  size=$(stat -c %s "$2")
  set -- "$1" "$2" $(measure $pin "$run" --null ${3:-} "$2" -- $pin ffmpeg -nostdin -v error -i "$2" -map 0 -c copy -f null -)
  [ "$5" = 0 ] || echo "warning: mxf_demux_run failed on $1" >&2
  [ "$9" = 0 ] || echo "warning: ffmpeg failed on $1" >&2
  awk -v n="$1" -v s="$size" -v ta="$3" -v ra="$4" -v ca="$6" -v tb="$7" -v rb="$8" -v cb="${10}" 'BEGIN {
    printf "%-9s %7.1f MB | ours %6.2f s %6.2f s CPU %6.0f MB/s %6.1f MiB | ffmpeg %6.2f s %6.2f s CPU %6.0f MB/s %6.1f MiB | time x%.2f CPU x%.2f RSS x%.2f\n",
      n, s / 1e6, ta, ca, s / 1e6 / ta, ra / 1024, tb, cb, s / 1e6 / tb, rb / 1024, ta / tb, ca / cb, ra / rb }'
}

echo "cores: ${cpus:-any}; best of 5 runs each, in turns"
echo "file         size | ours: wall, CPU, throughput, peak RSS | ffmpeg: the same | ours / ffmpeg"
report MPEG-2 "$work/mpeg2.mxf"
report DNxHD "$work/dnxhd.mxf"
report PCM-OPA "$work/pcm_atom.mxf"
# These rows have our sinks load a byte of every 64 of each unit, the least a consumer of the bytes
# does (ffmpeg's null muxer reads none of them).
echo "the same with our sinks reading the units' bytes:"
report MPEG-2+rd "$work/mpeg2.mxf" --touch
report DNxHD+rd "$work/dnxhd.mxf" --touch
report PCM-OPA+rd "$work/pcm_atom.mxf" --touch

# The floor: a reader that copies every byte out of the page cache once cannot take less than dd.
echo "the floor, one read of the file (dd bs=1M) in place of ours:"
floor() { # name file
  size=$(stat -c %s "$2")
  set -- "$1" $(measure $pin dd if="$2" of=/dev/null bs=1M -- $pin ffmpeg -nostdin -v error -i "$2" -map 0 -c copy -f null -)
  awk -v n="$1" -v s="$size" -v ta="$2" -v ca="$5" -v tb="$6" -v cb="$9" 'BEGIN {
    printf "%-9s %7.1f MB | dd   %6.2f s %6.2f s CPU %6.0f MB/s | ffmpeg %6.2f s %6.2f s CPU | time x%.2f CPU x%.2f\n",
      n, s / 1e6, ta, ca, s / 1e6 / ta, tb, cb, ta / tb, ca / cb }'
}
floor MPEG-2 "$work/mpeg2.mxf"
floor DNxHD "$work/dnxhd.mxf"

# Memory of each further active pin: 2 pins, then 9 with the eight channels separated.
pins=$(measure "$run" --null "$work/mpeg2.mxf" -- "$run" --null --separate-channels "$work/mpeg2.mxf")
two=$(echo "$pins" | cut -d' ' -f2)
nine=$(echo "$pins" | cut -d' ' -f6)
awk -v a="$two" -v b="$nine" 'BEGIN { printf "peak RSS: 2 pins %.1f MiB, 9 pins %.1f MiB: %.2f MiB per further pin\n",
  a / 1024, b / 1024, (b - a) / 1024 / 7 }'

#!/bin/sh
# The index sink against plain copies, and the stream parser against ffprobe, on one large MPEG-2
# transport stream made from a generated clip looped with `-stream_loop 9 -c copy` (about 2 GB).
#
#   - index_sink_run with a transport-stream index (Output 1) against cp and dd bs=1M;
#   - index_sink_run unbuffered (Output 3, whole sectors with O_DIRECT) against dd oflag=direct;
#   - spl_dump --ts (detection, then every PES and unit with its MD5) against
#     ffprobe -v error -show_packets -of csv, in MB/s;
#   - peak resident memory of index_sink_run and spl_dump against ffprobe's.
# Each line gives the times (warm cache) and the ratio against its peer measured in the same run.
#
# usage: index_sink_vs_dd.sh [BUILD_DIR] [CLIP_SECONDS]
#   BUILD_DIR     a build tree with bin/index_sink_run, bin/spl_dump, bin/regsvr and modules/
#                 (a Release build; default ../build/release)
#   CLIP_SECONDS  length of the clip before looping (default 100: about 190 MB, 1.9 GB looped)
# Needs ffmpeg, ffprobe, python3 and some 6 GB of free space in $TMPDIR. Not run in CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
seconds=${2:-100}
for t in index_sink_run spl_dump regsvr; do
  [ -x "$build/bin/$t" ] || { echo "no $t in $build/bin" >&2; exit 1; }
done
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || { echo "needs ffmpeg and ffprobe" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SUITE_REGISTRY_DIR="$work/registry"
"$build/bin/regsvr" "$build/modules/dshow_runtime.so" >/dev/null
"$build/bin/regsvr" "$build/modules/index_sink_filter.so" >/dev/null

echo "making the input ($seconds s clip, looped 10 times)..."
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=720x576:rate=25" -f lavfi -i "sine=sample_rate=48000" \
  -t "$seconds" -c:v mpeg2video -b:v 15M -minrate 15M -maxrate 15M -bufsize 4M -g 12 -bf 2 -c:a mp2 \
  -f mpegts "$work/clip.ts"
ffmpeg -nostdin -v error -y -stream_loop 9 -i "$work/clip.ts" -map 0 -c copy -f mpegts "$work/in.ts"
rm -f "$work/clip.ts"
size=$(stat -c %s "$work/in.ts")
cat "$work/in.ts" >/dev/null  # warm cache for every reader alike

# Runs a command; prints "seconds peak_rss_kib" (the children's peak resident set).
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
t0 = time.monotonic()
with open("/dev/null", "wb") as null:
    subprocess.run(sys.argv[1:], stdout=null, stderr=null, check=True)
t = time.monotonic() - t0
print("%.3f %d" % (t, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
PY
}

mb() { awk -v s="$size" -v t="$1" 'BEGIN { printf "%.0f", s / 1048576 / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
clean() { rm -f "$work"/out* "$work"/copy*; sync; }

echo "input: $size bytes"
clean; set -- $(measure cp "$work/in.ts" "$work/copy.ts"); cp_t=$1
clean; set -- $(measure dd if="$work/in.ts" of="$work/copy.ts" bs=1M); dd_t=$1
clean; set -- $(measure "$build/bin/index_sink_run" -p "Index file (MPEG-2 VES/PS/TS only)=1" -p "Stream Type=2" \
  -p "Stream PID=256" --chunks 1048576-1048576 "$work/in.ts" "$work/out.ts"); sink_t=$1; sink_rss=$2
printf "index sink, TS index:   %7.2f s (%s MB/s)  cp %7.2f s: x%s  dd bs=1M %7.2f s: x%s  (sink time / peer time)\n" \
  "$sink_t" "$(mb "$sink_t")" "$cp_t" "$(ratio "$sink_t" "$cp_t")" "$dd_t" "$(ratio "$sink_t" "$dd_t")"
cmp -s "$work/in.ts" "$work/out.ts" || { echo "the sink's output differs from its input" >&2; exit 1; }
records=$(( ($(stat -c %s "$work/out.index") - 304) / 24 ))
echo "                        $records index records"

clean; set -- $(measure dd if="$work/in.ts" of="$work/copy.ts" bs=1M oflag=direct); ddd_t=$1
clean; set -- $(measure "$build/bin/index_sink_run" -p "Output=3" --chunks 1048576-1048576 "$work/in.ts" \
  "$work/out.ts"); un_t=$1
printf "index sink, unbuffered: %7.2f s (%s MB/s)  dd oflag=direct %7.2f s: x%s\n" \
  "$un_t" "$(mb "$un_t")" "$ddd_t" "$(ratio "$un_t" "$ddd_t")"
cmp -s "$work/in.ts" "$work/out.ts" || { echo "the unbuffered output differs from its input" >&2; exit 1; }
clean

set -- $(measure "$build/bin/spl_dump" --ts "$work/in.ts"); dump_t=$1; dump_rss=$2
set -- $(measure ffprobe -v error -show_packets -of csv "$work/in.ts"); probe_t=$1; probe_rss=$2
printf "spl_dump --ts:          %7.2f s (%s MB/s)  ffprobe %7.2f s (%s MB/s): speed x%s\n" \
  "$dump_t" "$(mb "$dump_t")" "$probe_t" "$(mb "$probe_t")" "$(ratio "$probe_t" "$dump_t")"
printf "peak RSS:               index_sink_run %d KiB, spl_dump %d KiB, ffprobe %d KiB (x%s, x%s)\n" \
  "$sink_rss" "$dump_rss" "$probe_rss" "$(ratio "$sink_rss" "$probe_rss")" "$(ratio "$dump_rss" "$probe_rss")"

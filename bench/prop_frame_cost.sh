#!/bin/sh
# What an open property frame costs the AVC encoder filter, in one run: 1080p I420 pictures through
# the filter into a recording sink without its frame, with the frame on the main page (its 100 ms
# timer) and on the advanced page (the parameter list and its refresh thread): frames per second
# side by side with their ratio to the run without the frame (goal >= 0.98), and the
# user-interface thread's CPU time; then the resident memory of the frames of every registered
# filter, all pages shown.
#
# usage: prop_frame_cost.sh [BUILD_DIR] [FRAMES] [ROUNDS]
#   BUILD_DIR  a Release tree (default build/bench, made if missing)
#   FRAMES     pictures per encode (default 100)
#   ROUNDS     encodes per mode, the median is shown (default 3)
# Runs under xvfb-run when it is installed, offscreen otherwise. Not run in CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/bench}
frames=${2:-100}
rounds=${3:-3}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSUITE_BENCH=ON >/dev/null
fi
cmake --build "$build" -j "${JOBS:-3}" --target bench_prop_frame_cost regsvr dshow_runtime avc_encoder_filter \
  mpeg4_encoder_filter mpeg4_decoder_filter resampler_filter mxf_demux mxf_mux mp4_mux_filter \
  index_sink_filter >/dev/null
bench=$build/bench/prop_frame_cost/bench_prop_frame_cost
[ -x "$bench" ] || { echo "no bench_prop_frame_cost in $build (configure with -DSUITE_BENCH=ON)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/registry"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export SUITE_REGISTRY_DIR="$work/registry"
"$root/tools/register-modules.sh" "$build" >/dev/null

if command -v xvfb-run >/dev/null; then
  xvfb-run -a -s "-screen 0 1920x1080x24" "$bench" "$frames" "$rounds"
else
  echo "(no xvfb-run: offscreen)"
  QT_QPA_PLATFORM=offscreen "$bench" "$frames" "$rounds"
fi

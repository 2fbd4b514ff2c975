#!/bin/sh
# CABAC against CAVLC in avc_encode at equal QP, side by side in one run: stream size, PSNR and
# encoding time of each entropy coder, with the default (table-estimated) and the full
# rate-distortion decisions, whose bit counts come from the active entropy coder.
#
# usage: avc_entropy.sh [BUILD_DIR] [FRAMES]
#   BUILD_DIR  a build tree with bin/avc_encode (a Release build; default ../../build/release)
#   FRAMES     frames per clip (default 30)
# Needs ffmpeg (test sources, decoding, PSNR). Not run in CI. The clips live in a temporary folder,
# removed at the end, on failure and on interruption.
set -eu
. "$(cd "$(dirname "$0")" && pwd)/../avc_bench_start.sh"
avc_bench_start avc_entropy.sh 6,8 30 "$@"
qps="22 27 32 37"

make_clip() { # name, ffmpeg source
  ffmpeg -v error -f lavfi -i "$2" -frames:v "$frames" -pix_fmt yuv420p -f rawvideo -y "$work/$1.yuv"
}

run_avc() { # clip size w h qp entropy full_rd -> bytes psnr seconds
  fast=1
  [ "$7" = 1 ] && fast=0
  t0=$(now)
  "$enc" -i "$work/$1.yuv" -w "$3" -h "$4" -r 25/1 -t 5 -o "$work/a.264" --recon "$work/a.yuv" -q \
    entropy_coding_mode="$6" interlace_mode=0 profile_id=3 bit_rate_mode=1 quant_pI=$(($5 - 3)) quant_pP="$5" \
    quant_pB=$(($5 + 2)) rd_optimization=1 fast_rd_optimization="$fast" num_threads="$threads" > /dev/null
  t1=$(now)
  bytes=$(stat -c %s "$work/a.264")
  ffmpeg -v error -threads 1 -i "$work/a.264" -f rawvideo -pix_fmt yuv420p -y "$work/a.dec.yuv"
  cmp -s "$work/a.dec.yuv" "$work/a.yuv" || echo "warning: avc_encode reconstruction differs from the decoder" >&2
  echo "$bytes $(psnr_of "$work/$1.yuv" "$work/a.dec.yuv" "$2") $(echo "$t1 - $t0" | bc -l)"
}

echo "avc_encode CABAC against CAVLC, $frames frames per clip, $threads threads, QP $qps (I at QP - 3, B at QP + 2)"
for clip in "mandel 1280x720 mandelbrot=size=1280x720:rate=25" \
            "noisy 1280x720 testsrc2=size=1280x720:rate=25,noise=alls=8:allf=t"; do
  set -- $clip
  name=$1 size=$2 src=$3
  w=${size%x*} h=${size#*x}
  make_clip "$name" "$src"
  for full in 0 1; do
    [ "$full" = 1 ] && rd="full RD" || rd="fast RD"
    echo "$name $size, $rd:"
    printf "  %-4s %12s %12s %9s %9s %8s %8s\n" QP "CAVLC bytes" "CABAC bytes" "size" "PSNR +" "time" "ratio"
    for qp in $qps; do
      set -- $(run_avc "$name" "$size" "$w" "$h" "$qp" 0 "$full")
      vb=$1 vp=$2 vt=$3
      set -- $(run_avc "$name" "$size" "$w" "$h" "$qp" 1 "$full")
      cb=$1 cp=$2 ct=$3
      printf "  %-4s %12s %12s %8.2f%% %9.3f %7.2fs %8.2f\n" "$qp" "$vb" "$cb" \
        "$(echo "100 * ($cb - $vb) / $vb" | bc -l)" "$(echo "$cp - $vp" | bc -l)" "$ct" "$(echo "$ct / $vt" | bc -l)"
    done
  done
done

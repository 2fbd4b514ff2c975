#!/bin/sh
# Intra-only coding: avc_encode against x264 (--keyint 1 --no-cabac --tune psnr; --ipratio 1 so that
# the intra pictures take the given QP, as avc_encode's do) on the same
# clips, side by side in one run: frames per second and BD-rate on PSNR (negative = avc_encode
# needs fewer bits for the same quality).
#
# usage: avc_intra_vs_x264.sh [BUILD_DIR] [FRAMES]
#   BUILD_DIR  a build tree with bin/avc_encode (a Release build; default ../../build/release)
#   FRAMES     frames per clip (default 20)
# Needs ffmpeg (test sources, PSNR) and x264. Not run in CI. The clips live in a temporary folder,
# removed at the end, on failure and on interruption.
set -eu
. "$(cd "$(dirname "$0")" && pwd)/../avc_bench_start.sh"
avc_bench_start avc_intra_vs_x264.sh 7,9 20 "$@"
command -v x264 >/dev/null || { echo "avc_intra_vs_x264.sh: error: x264 is not installed" >&2; exit 1; }
qps="22 27 32 37"

# clip name, size, ffmpeg source
make_clip() {
  ffmpeg -v error -f lavfi -i "$3" -frames:v "$frames" -pix_fmt yuv420p -f rawvideo -y "$work/$1.yuv"
}

run_avc() { # clip size w h qp
  t0=$(now)
  "$enc" -i "$work/$1.yuv" -w "$3" -h "$4" -r 25/1 -t 5 -o "$work/a.264" --recon "$work/a.yuv" \
    entropy_coding_mode=0 interlace_mode=0 profile_id=3 enable_intra_8x8=1 bit_rate_mode=1 quant_pI="$5" num_threads="$threads" \
    cb_offset=0 cr_offset=0 > /dev/null
  t1=$(now)
  bytes=$(stat -c %s "$work/a.264")
  ffmpeg -v error -threads 1 -i "$work/a.264" -f rawvideo -pix_fmt yuv420p -y "$work/a.dec.yuv"
  cmp -s "$work/a.dec.yuv" "$work/a.yuv" || echo "warning: avc_encode reconstruction differs from the decoder" >&2
  echo "$bytes $(psnr_of "$work/$1.yuv" "$work/a.dec.yuv" "$2") $(echo "$frames / ($t1 - $t0)" | bc -l)"
}

run_x264() { # clip size preset qp
  t0=$(now)
  x264 --quiet --input-res "$2" --fps 25 --keyint 1 --no-cabac --tune psnr --preset "$3" --qp "$4" --ipratio 1 \
    --threads "$threads" -o "$work/x.264" "$work/$1.yuv" 2>/dev/null
  t1=$(now)
  bytes=$(stat -c %s "$work/x.264")
  ffmpeg -v error -threads 1 -i "$work/x.264" -f rawvideo -pix_fmt yuv420p -y "$work/x.dec.yuv"
  echo "$bytes $(psnr_of "$work/$1.yuv" "$work/x.dec.yuv" "$2") $(echo "$frames / ($t1 - $t0)" | bc -l)"
}

# BD-rate of B against A from "rate psnr" lines: cubic fit of log-rate over PSNR, integrated
# over the common PSNR range.
bdrate() {
  python3 - "$1" "$2" <<'PY'
import math, sys
def load(p):
    pts = [tuple(map(float, l.split())) for l in open(p) if l.strip()]
    return [math.log(r) for r, q in pts], [q for r, q in pts]
def fit(x, y):  # least-squares cubic y(x)
    n = 4
    A = [[sum(xi ** (i + j) for xi in x) for j in range(n)] for i in range(n)]
    b = [sum(yi * xi ** i for xi, yi in zip(x, y)) for i in range(n)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(A[r][c]))
        A[c], A[p] = A[p], A[c]; b[c], b[p] = b[p], b[c]
        for r in range(n):
            if r != c:
                f = A[r][c] / A[c][c]
                A[r] = [a - f * e for a, e in zip(A[r], A[c])]; b[r] -= f * b[c]
    return [b[i] / A[i][i] for i in range(n)]
def integral(c, lo, hi):
    F = lambda t: sum(c[i] * t ** (i + 1) / (i + 1) for i in range(4))
    return F(hi) - F(lo)
ra, qa = load(sys.argv[1]); rb, qb = load(sys.argv[2])
lo, hi = max(min(qa), min(qb)), min(max(qa), max(qb))
if hi - lo < 1.0:  # the curves barely overlap: the integral would be extrapolation
    print("n/a (PSNR ranges %.1f-%.1f and %.1f-%.1f)" % (min(qa), max(qa), min(qb), max(qb))); sys.exit()
ca, cb = fit(qa, ra), fit(qb, rb)
d = (integral(cb, lo, hi) - integral(ca, lo, hi)) / (hi - lo)
print("%+.1f%%" % ((math.exp(d) - 1) * 100))
PY
}

printf "%-10s %-9s | %-28s | %8s %8s | %s\n" clip size "x264 preset" "fps avc" "fps x264" "BD-rate avc vs x264"
for spec in \
  "synth720 1280x720 testsrc2=size=1280x720:rate=25" \
  "nature720 1280x720 mandelbrot=size=1280x720:rate=25,noise=alls=12:allf=t" \
  "synth1080 1920x1080 testsrc=size=1920x1080:rate=25,noise=alls=3:allf=t" \
  "nature1080 1920x1080 cellauto=size=1920x1080:rate=25:rule=18,gblur=sigma=2,noise=alls=10:allf=t"; do
  set -- $spec
  clip=$1 size=$2 src=$3
  w=${size%x*} h=${size#*x}
  make_clip "$clip" "$size" "$src"
  : > "$work/avc.rd"
  fa=0
  for qp in $qps; do
    set -- $(run_avc "$clip" "$size" "$w" "$h" "$qp")
    echo "$(echo "$1 * 8 * 25 / $frames / 1000" | bc -l) $2" >> "$work/avc.rd"
    fa=$(echo "$fa + $3" | bc -l)
  done
  fa=$(echo "$fa / 4" | bc -l)
  for preset in ultrafast veryfast medium; do
    : > "$work/x.rd"
    fx=0
    for qp in $qps; do
      set -- $(run_x264 "$clip" "$size" "$preset" "$qp")
      echo "$(echo "$1 * 8 * 25 / $frames / 1000" | bc -l) $2" >> "$work/x.rd"
      fx=$(echo "$fx + $3" | bc -l)
    done
    fx=$(echo "$fx / 4" | bc -l)
    printf "%-10s %-9s | %-28s | %8.1f %8.1f | %s\n" "$clip" "$size" "$preset" "$fa" "$fx" \
      "$(bdrate "$work/x.rd" "$work/avc.rd")"
  done
done
echo "threads: $threads, QPs: $qps, $frames frames per clip"

# The common start of the avc_encode benchmark scripts, sourced by them: the [BUILD_DIR] [FRAMES]
# arguments (with --help printing lines FIRST..LAST of the script's header), the avc_encode and
# ffmpeg checks, and a temporary folder `work` removed at the end, on failure and on interruption.
# Sets build, frames, enc, work and threads (THREADS, default 4); gives psnr_of and now.
# usage: avc_bench_start NAME FIRST,LAST DEFAULT_FRAMES "$@"
avc_bench_start() {
  bench_name=$1 bench_usage=$2 bench_frames=$3
  shift 3
  usage() { sed -n "${bench_usage}p" "$0" | sed 's/^# //'; }
  case "${1:-}" in
    -h|--help) usage; exit 0 ;;
    -*) echo "$bench_name: error: unknown option '$1'" >&2; usage >&2; exit 2 ;;
  esac
  [ $# -le 2 ] || { echo "$bench_name: error: unexpected argument '$3'" >&2; usage >&2; exit 2; }
  build=${1:-$(cd "$(dirname "$0")" && pwd)/../../build/release}
  frames=${2:-$bench_frames}
  case "$frames" in
    ''|*[!0-9]*|0*) echo "$bench_name: error: FRAMES \"$frames\" is not a whole number above 0" >&2; exit 2 ;;
  esac
  enc=$build/bin/avc_encode
  [ -x "$enc" ] || { echo "$bench_name: error: no avc_encode in '$build/bin'" >&2; exit 1; }
  command -v ffmpeg >/dev/null || { echo "$bench_name: error: ffmpeg is not installed" >&2; exit 1; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  threads=${THREADS:-4}
}

psnr_of() { # reference, test, size -> average PSNR (Y, U, V weighted 6:1:1, as x264 reports)
  ffmpeg -v error -s "$3" -pix_fmt yuv420p -f rawvideo -i "$2" -s "$3" -pix_fmt yuv420p -f rawvideo -i "$1" \
    -lavfi "psnr=stats_file=$work/psnr.log" -f null - 2>/dev/null
  awk '{for(i=1;i<=NF;i++){split($i,a,":"); if(a[1]=="psnr_y")y+=a[2]; if(a[1]=="psnr_u")u+=a[2]; if(a[1]=="psnr_v")v+=a[2]} n++}
       END {printf "%.4f", (6*y/n + u/n + v/n)/8}' "$work/psnr.log"
}

now() { date +%s.%N; }

#!/bin/sh
# One transfer against its peers: clips made here (a test pattern, a photograph panned and zoomed,
# and the same pan as a camera sees it, with temporal noise and a little shake; each 25 fps with
# AAC sound) converted by Sandrel's transfer engine to the computer target in MPEG-4 "Computer
# playback (AVC / H.264 encoder)" (AVC 4000 kbit/s, AAC 128 kbit/s), by ffmpeg + x264 medium at
# its defaults at the same rate, by x264 medium held to the job's structure (the profile, I-picture
# distance, B pictures and pyramid in the job's fixed pattern rather than where x264's adaptive
# decision puts them, references, buffer, chroma QP offset and deblocking offsets
# read back from Sandrel's own stream; the chroma offset as x264 writes it, since its psychovisual
# tuning lowers the one it is given: the run as asked is printed too), by the held run without
# trellis and decimation (the job's block coding has neither) and by HandBrakeCLI when installed.
# Per clip it prints each one's wall and CPU time, the wall-time ratio to Sandrel's
# (peer / Sandrel: above 1 means Sandrel is faster), peak memory, PSNR against the source (all
# planes, then luma and each chroma plane), SSIM (all planes), size and rate, then Sandrel's PSNR
# against each x264 row, and against x264 held at Sandrel's own video rate (from further held runs
# at other targets, since x264 misses its target by more than Sandrel does on some clips).
#
# The program's send-to path always writes the computer target's first format (MPEG-2), so the
# Sandrel job runs through bench/transfer_job, which selects the format and the profile the way
# the target's page does and runs the queue as the task list does.
#
# With --split it then splits the gap to x264 held into what MB tree's spread inside a picture,
# the picture-level QP allocation and the coding itself are worth (see split_gap).
#
# usage: transfer_vs_peers.sh [--short] [--clips LIST] [--split] [BUILD_DIR] [SECONDS] [SIZE]
#   --short      10 s clips instead of 30 s and 60 s (about a tenth of the time)
#   --clips LIST comma-separated among pattern, photo, camera (default all three)
#   --split      the split of the gap per clip (x264 CLI, Debian package x264; about 10 runs more)
#   BUILD_DIR    a release build tree configured with -DSUITE_BENCH=ON, with bin/, modules/ and
#                bench/transfer_job/transfer_job (default build/release)
#   SECONDS      one clip length instead of 30 and 60
#   SIZE         picture size WIDTHxHEIGHT (default 1920x1080)
# Needs ffmpeg (with libx264), bc and /usr/bin/time; HandBrakeCLI (Debian package handbrake-cli)
# when installed. Not run in CI.
set -eu
lengths="30 60" clips="pattern,photo,camera" split=""
while [ $# -gt 0 ]; do
  case "$1" in
    --short) lengths=10; shift ;;
    --split) split=1; shift ;;
    --clips) [ $# -ge 2 ] || { echo "transfer_vs_peers.sh: --clips needs a list" >&2; exit 2; }
      clips=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "transfer_vs_peers.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
build=$(cd "${1:-build/release}" && pwd)
[ $# -ge 2 ] && lengths=$2
size=${3:-1920x1080}
case "$size" in
  [1-9]*x[1-9]*) ;;
  *) echo "transfer_vs_peers.sh: SIZE \"$size\" is not WIDTHxHEIGHT" >&2; exit 2 ;;
esac
for c in $(echo "$clips" | tr , ' '); do
  case "$c" in
    pattern|photo|camera) ;;
    *) echo "transfer_vs_peers.sh: unknown clip \"$c\" (pattern, photo, camera)" >&2; exit 2 ;;
  esac
done
width=${size%x*} height=${size#*x}
job="$build/bench/transfer_job/transfer_job"
[ -x "$job" ] || { echo "no bench/transfer_job/transfer_job in $build (configure with -DSUITE_BENCH=ON)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian package time)" >&2; exit 1; }
[ -z "$split" ] || command -v x264 >/dev/null || { echo "--split needs the x264 program (Debian package x264)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Sandrel runs on a home, configuration and registry of its own.
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" SUITE_REGISTRY_DIR="$work/registry"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$SUITE_REGISTRY_DIR"
for m in dshow_runtime ffmpeg_filters mpeg4_decoder_filter avc_encoder_filter resampler_filter mp4_mux_filter \
  aac_encoder url_source time_grabber frame_rate_converter video_scaler typed_null_renderer; do
  "$build/bin/regsvr" "$build/modules/$m.so" >/dev/null
done

# The photograph: clouds at three scales over a fractal with smooth areas, made by ffmpeg alone,
# larger than the picture so that the pan and the zoom never run out of it.
still="$work/still.png"
make_still() {
  s=2880x1620
  clouds() { echo "color=gray:s=$1,noise=alls=$2:all_seed=$3,scale=$s:flags=bicubic,format=yuv444p"; }
  ffmpeg -v error -y -f lavfi -i "$(clouds 36x20 100 11)" -f lavfi -i "$(clouds 144x81 100 12)" \
    -f lavfi -i "$(clouds 720x405 80 13)" \
    -f lavfi -i "mandelbrot=size=$s:rate=1:start_scale=1.5:end_scale=1.5:inner=mincol,format=yuv444p" \
    -filter_complex "[0][1]blend=all_expr='A*0.6+B*0.4'[a];[a][2]blend=all_expr='A*0.75+B*0.25'[b];[b][3]blend=all_expr='if(lt(Y,H*0.45),A,A*0.35+B*0.65)',noise=alls=5,gblur=sigma=0.7,eq=contrast=1.3:gamma=0.85" \
    -frames:v 1 "$still"
}

make_clip() { # kind seconds -> $src
  kind=$1 n=$(($2 * 25)) half=$(($2 * 25 / 2))
  src="$work/$kind-$2.mp4"
  audio="-f lavfi -i sine=f=440:r=48000"
  case "$kind" in
    pattern)
      ffmpeg -v error -y -f lavfi -i "testsrc2=s=${size}:r=25" $audio -t "$2" -c:v libx264 -preset veryfast -crf 16 \
        -pix_fmt yuv420p -c:a aac -b:a 192k -ac 2 "$src" ;;
    photo|camera)
      [ -f "$still" ] || make_still
      # Half the clip pans at a steady zoom, the other half zooms in while it pans.
      vf="zoompan=z='if(lt(on,$half),1.3,1.3+0.4*(on-$half)/$half)':x='(iw-iw/zoom)*on/$n':y='(ih-ih/zoom)*(0.3+0.4*on/$n)':d=1:s=${size}:fps=25"
      crf=16
      if [ "$kind" = camera ]; then
        # A hand-held camera: the picture shakes by a few samples and carries sensor noise.
        vf="$vf,pad=iw+16:ih+16:8:8:black,crop=$width:$height:8+6*sin(n/3.1)+2*sin(n/1.7):8+5*sin(n/2.3+1)+2*sin(n/1.3),noise=alls=12:allf=t"
        crf=12
      fi
      ffmpeg -v error -y -loop 1 -framerate 25 -i "$still" $audio -vf "$vf,format=yuv420p" -frames:v "$n" -t "$2" \
        -c:v libx264 -preset veryfast -crf "$crf" -c:a aac -b:a 192k -ac 2 "$src" ;;
  esac
}

now() { date +%s.%N; }
quality() { # output -> PSNR all, Y, U, V and SSIM all against the source
  ffmpeg -v info -i "$1" -i "$src" -lavfi "[0:v][1:v]psnr;[0:v][1:v]ssim" -f null - 2>&1 | awk '
    /PSNR y:/ { for (i = 1; i <= NF; i++) { split($i, a, ":"); v[a[1]] = a[2] } y = v["y"]; u = v["u"]; w = v["v"]; avg = v["average"] }
    /SSIM Y:/ { for (i = 1; i <= NF; i++) if ($i ~ /^All:/) { split($i, a, ":"); s = a[2] } }
    END { print avg, y, u, w, s }'
}
# A timed run: wall seconds into $t, CPU seconds (user + system) and peak KiB into NAME.res.
timed() { # name command...
  name=$1; shift
  t0=$(now)
  /usr/bin/time -f "%U %S %M" -o "$work/$name.res" "$@"
  t=$(echo "$(now) - $t0" | bc -l)
  echo "$t" >"$work/$name.wall"
}
row() { # label name output
  set -- "$1" "$2" "$3" $(quality "$3")
  wall=$(cat "$work/$2.wall")
  cpu=$(awk '{print $1 + $2}' "$work/$2.res")
  peak=$(awk '{print $3}' "$work/$2.res")
  bytes=$(stat -c %s "$3")
  printf "%-14s %8.2f %8.2f %9.2f %10s %8.2f %6.2f %6.2f %6.2f %7.4f %11s %7.0f\n" "$1" "$wall" "$cpu" \
    "$(echo "$wall / $t_sandrel" | bc -l)" "$peak" "$4" "$5" "$6" "$7" "$8" "$bytes" \
    "$(echo "$bytes * 8 / $seconds / 1000" | bc -l)"
  echo "$4" >"$work/$2.psnr"
}
# A field of Sandrel's stream as the trace_headers filter prints it (the first one).
field() { grep -m1 " $1 " "${2:-$work/trace.txt}" | sed 's/.*= *//'; }

# --split: where the gap to x264 held lies. All runs are x264 medium with the job's structure,
# without adaptive quantisation and without the buffer (which would override forced QPs), video
# only. x264's own run (MB tree) is coded again with each picture at the average QP it gave it,
# without MB tree: the difference at equal rate is what MB tree's spread inside a picture brings.
# Then x264 is given Sandrel's picture types and QPs (the slice headers'): against x264's own run
# that is the picture-level allocation, against Sandrel the coding itself. Runs at forced QPs are
# moved by whole QPs until they bracket the rate compared with, and their PSNR interpolated there.
cli_opts() { echo "$held" | tr ':' '\n' | grep -v '^vbv-' | sed 's/^/--/; s/=/ /' | tr '\n' ' '; }
# Video rate of a file in kbit/s, from its video stream alone.
video_rate() { ffprobe -v error -select_streams v -show_entries stream=bit_rate -of csv=p=0 "$1" | awk '{ print $1 / 1000 }'; }
es_rate() { echo "$(stat -c %s "$1") * 8 / $seconds / 1000" | bc -l; }
x264_run() { # name options... -> $work/name.264; prints PSNR (all planes) and kbit/s
  name=$1; shift
  ffmpeg -v error -i "$src" -f yuv4mpegpipe -pix_fmt yuv420p - |
    x264 --quiet --demuxer y4m --preset medium --profile "$profile" --bitrate 4000 $(cli_opts) --aq-mode 0 \
      "$@" -o "$work/$name.264" - 2>/dev/null
  echo "$(quality "$work/$name.264" | cut -d' ' -f1) $(es_rate "$work/$name.264")"
}
# Display number, type (I IDR, i other intra, P, B reference B, b) and slice QP of each picture.
stream_qps() { # trace_headers output -> lines sorted by display number
  grep -E ' (log2_max_pic_order_cnt_lsb_minus4|pic_init_qp_minus26|nal_ref_idc|nal_unit_type|first_mb_in_slice|slice_type|pic_order_cnt_lsb|slice_qp_delta) ' "$1" | awk '
    / log2_max_pic_order_cnt_lsb_minus4 / { maxl = 2 ^ ($NF + 4) }
    / pic_init_qp_minus26 / { init = 26 + $NF }
    / nal_ref_idc / { ref = $NF }
    / nal_unit_type / { nut = $NF }
    / first_mb_in_slice / { first = $NF }
    / slice_type / { st = $NF % 5 }
    / pic_order_cnt_lsb / { lsb = $NF }
    / slice_qp_delta / {
      if (first != 0) next
      if (nut == 5) { base = n; plsb = 0; pmsb = 0 }
      m = pmsb
      if (lsb < plsb && plsb - lsb >= maxl / 2) m = pmsb + maxl
      else if (lsb > plsb && lsb - plsb > maxl / 2) m = pmsb - maxl
      if (ref > 0) { plsb = lsb; pmsb = m }
      t = st == 2 ? (nut == 5 ? "I" : "i") : st == 0 ? "P" : ref > 0 ? "B" : "b"
      print base + (m + lsb) / 2, t, init + $NF; n++
    }' | sort -n
}
# PSNR at `rate` of x264 forced to the QPs of a QP file, each moved by whole QPs.
replay_at() { # qpfile rate -> PSNR, or nothing when six steps do not reach the rate
  d=0 step="" last=""
  while [ "${d#-}" -le 6 ]; do
    awk -v d="$d" '{ print $1, $2, $3 - d }' "$1" >"$work/replay.qp"
    now=$(x264_run replay --no-mbtree --no-scenecut --qpstep 51 --qpfile "$work/replay.qp")
    r=${now#* }
    if [ -z "$step" ]; then
      step=1
      [ "$(echo "$r > $2" | bc -l)" = 1 ] && step=-1
    elif [ "$(echo "($r - $2) * $step >= 0" | bc -l)" = 1 ]; then
      echo "$last $now $2" | awk '{ print $1 + ($3 - $1) * (log($5) - log($2)) / (log($4) - log($2)) }'
      return
    fi
    last=$now d=$((d + step))
  done
}
# Per picture type: pictures, mean QP, kB per picture, PSNR Y (of the mean squared error).
by_type() { # label stream qpfile
  ffprobe -v fatal -show_frames -show_entries frame=pkt_size -of csv=p=0 "$2" | grep -E '^[0-9]+' | cut -d, -f1 >"$work/sizes"
  ffmpeg -v fatal -i "$2" -i "$src" -lavfi "[0:v][1:v]psnr=stats_file=$work/frames.psnr" -f null -
  sed 's/.*mse_y:\([0-9.]*\).*/\1/' "$work/frames.psnr" | paste -d' ' "$3" "$work/sizes" - | awk -v l="$1" '
    { n[$2]++; q[$2] += $3; b[$2] += $4; e[$2] += $5 }
    END { split("I i P B b", order, " ")
      for (k = 1; k <= 5; k++) if ((t = order[k]) in n)
        printf "  %-8s %s %4d pictures  QP %5.2f  %7.1f kB  Y %6.2f dB\n", l, t, n[t], q[t] / n[t], b[t] / n[t] / 1000,
          10 * log(255 * 255 / (e[t] / n[t])) / log(10) }'
}
# Mean QP of the P pictures in the first, middle and last third of each I period.
p_shape() { # qpfile
  awk -v k="$keyint" '$2 == "I" || $2 == "i" { last = $1 } $2 == "P" { t = int(3 * ($1 - last) / k); if (t > 2) t = 2; q[t] += $3; n[t]++ }
    END { for (t = 0; t < 3; t++) printf " %5.1f", n[t] ? q[t] / n[t] : 0 }' "$1"
}
split_gap() {
  ffmpeg -v error -y -i "$out" -map 0:v -c copy -f h264 "$work/sandrel.264"
  s_rate=$(es_rate "$work/sandrel.264")
  s_psnr=$(quality "$work/sandrel.264" | cut -d' ' -f1)
  own=$(x264_run own --stats "$work/own.stats" --pass 1 --slow-firstpass)
  # Each picture of x264's own run at its average QP (aq:), rounded, with its type.
  awk '/^in:/ { for (i = 1; i <= NF; i++) { split($i, a, ":"); v[a[1]] = a[2] } print v["in"], v["type"], int(v["aq"] + 0.5) }' \
    "$work/own.stats" | sort -n >"$work/own.qp"
  flat=$(replay_at "$work/own.qp" "${own#* }")
  stream_qps "$work/trace.txt" >"$work/sandrel.qp"
  theirs=$(replay_at "$work/sandrel.qp" "${own#* }")
  mine=$(replay_at "$work/sandrel.qp" "$s_rate")
  # A run that could not reach the rate leaves its figures out.
  gain() { [ -n "$1" ] && [ -n "$2" ] && printf "%+.2f dB" "$(echo "$1 - $2" | bc -l)" || echo "?"; }
  dB() { [ -n "$1" ] && printf "%6.2f" "$1" || printf "%6s" "?"; }
  echo "Split (x264 medium, the job's structure, no AQ, no buffer; video only, PSNR all planes):"
  printf "  x264, its own allocation (MB tree)   %6.2f dB at %5.0f kbit/s\n" $own
  echo "  ... its picture QPs, no MB spread    $(dB "$flat") dB at that rate: MB tree's spread $(gain "${own%% *}" "$flat")"
  echo "  ... Sandrel's picture types and QPs  $(dB "$theirs") dB at that rate: picture allocation $(gain "${own%% *}" "$theirs")"
  printf "  x264, Sandrel's types and QPs        %s dB at Sandrel's %5.0f kbit/s; Sandrel %6.2f dB: coding %s\n" \
    "$(dB "$mine")" "$s_rate" "$s_psnr" "$(gain "$mine" "$s_psnr")"
  echo "  P QPs over the I period (first, middle, last third): x264$(p_shape "$work/own.qp"), Sandrel$(p_shape "$work/sandrel.qp")"
  echo "  At Sandrel's QPs, by picture type:"
  awk '{ print $1, $2, $3 }' "$work/sandrel.qp" >"$work/replay.qp"
  x264_run same --no-mbtree --no-scenecut --qpstep 51 --qpfile "$work/replay.qp" >/dev/null
  by_type Sandrel "$work/sandrel.264" "$work/sandrel.qp"
  by_type x264 "$work/same.264" "$work/sandrel.qp"
}

for seconds in $lengths; do
  for kind in $(echo "$clips" | tr , ' '); do
    echo
    echo "== $kind, ${seconds} s ${size} 25 fps"
    make_clip "$kind" "$seconds"
    rm -rf "$work/sandrel"
    mkdir -p "$work/sandrel"
    timed sandrel "$job" MPEG-4 "Computer playback (AVC / H.264 encoder)" "$work/sandrel" "$src" >"$work/sandrel.log" 2>&1 ||
      { echo "the Sandrel job failed" >&2; cat "$work/sandrel.log" >&2; exit 1; }
    out="$work/sandrel/$(basename "$src")"
    [ -f "$out" ] || { echo "Sandrel wrote no file" >&2; cat "$work/sandrel.log" >&2; exit 1; }
    t_sandrel=$(cat "$work/sandrel.wall")

    # The job's structure, from its stream.
    ffmpeg -v info -i "$out" -map 0:v -c copy -bsf:v trace_headers -f null - >"$work/trace.txt" 2>&1
    types=$(ffprobe -v error -select_streams v -show_frames -show_entries frame=pict_type -of csv=p=0 "$out" |
      grep -E '^[IPB](,|$)' | cut -c1 | tr -d '\n')
    keyint=$(echo "$types" | awk '{ n = split($0, c, ""); f = 0; for (i = 2; i <= n; i++) if (c[i] == "I") { f = i - 1; break } print f ? f : n }')
    bframes=$(echo "$types" | awk '{ m = 0; r = 0; n = split($0, c, ""); for (i = 1; i <= n; i++) { r = c[i] == "B" ? r + 1 : 0; if (r > m) m = r } print m }')
    refs=$(field max_num_ref_frames)
    cqp=$(field chroma_qp_index_offset)
    alpha=$(field slice_alpha_c0_offset_div2)
    beta=$(field slice_beta_offset_div2)
    brv=$(field 'bit_rate_value_minus1\[0\]')
    brs=$(field bit_rate_scale)
    cpv=$(field 'cpb_size_value_minus1\[0\]')
    cps=$(field cpb_size_scale)
    profile=main
    [ "$(field profile_idc)" = 100 ] && profile=high
    held="keyint=$keyint:min-keyint=$keyint:bframes=$bframes:b-adapt=0:b-pyramid=normal:ref=${refs:-3}"
    held="$held:chroma-qp-offset=${cqp:-0}:deblock=${alpha:-0},${beta:-0}"
    if [ -n "$brv" ] && [ -n "$cpv" ]; then
      rate=$(( (brv + 1) * (1 << (6 + brs)) / 1000 )) buffer=$(( (cpv + 1) * (1 << (4 + cps)) / 1000 ))
      held="$held:vbv-maxrate=$rate:vbv-bufsize=$buffer"
    fi

    timed x264 ffmpeg -v error -y -i "$src" -c:v libx264 -preset medium -b:v 4M -c:a aac -b:a 128k "$work/x264.mp4"
    timed held ffmpeg -v error -y -i "$src" -c:v libx264 -preset medium -profile:v "$profile" -b:v 4M \
      -x264-params "$held" -c:a aac -b:a 128k "$work/held.mp4"
    # With psychovisual tuning x264 writes a chroma QP offset below the one it is given; the held
    # run must write the job's own, so it is coded again with the given offset moved by the gap.
    ffmpeg -v info -i "$work/held.mp4" -map 0:v -c copy -bsf:v trace_headers -f null - >"$work/held.trace" 2>&1
    written=$(field chroma_qp_index_offset "$work/held.trace")
    asked=""
    if [ -n "$written" ] && [ "$written" != "${cqp:-0}" ]; then
      asked=$held
      mv "$work/held.mp4" "$work/asked.mp4"
      mv "$work/held.res" "$work/asked.res"
      mv "$work/held.wall" "$work/asked.wall"
      held=$(echo "$held" | sed "s/chroma-qp-offset=[-0-9]*/chroma-qp-offset=$((2 * ${cqp:-0} - written))/")
      timed held ffmpeg -v error -y -i "$src" -c:v libx264 -preset medium -profile:v "$profile" -b:v 4M \
        -x264-params "$held" -c:a aac -b:a 128k "$work/held.mp4"
    fi
    # The job's block coding has no trellis and no decimation; held to that too, the rest of the
    # gap is the coder's decisions rather than those two rules.
    timed rules ffmpeg -v error -y -i "$src" -c:v libx264 -preset medium -profile:v "$profile" -b:v 4M \
      -x264-params "$held:trellis=0:no-dct-decimate=1" -c:a aac -b:a 128k "$work/rules.mp4"
    hb=""
    if command -v HandBrakeCLI >/dev/null 2>&1; then
      timed handbrake HandBrakeCLI -i "$src" -o "$work/handbrake.mp4" -e x264 -b 4000 -E av_aac -B 128 \
        -w "$width" -l "$height" -r 25 --cfr >"$work/handbrake.log" 2>&1 && hb=1
    fi

    echo "x264 held: $profile, $held"
    [ -n "$asked" ] && echo "x264 as asked: $profile, $asked (writes chroma_qp_index_offset $written)"
    printf "%-14s %8s %8s %9s %10s %8s %6s %6s %6s %7s %11s %7s\n" tool wall-s cpu-s "x Sandrel" "peak KiB" \
      "PSNR dB" Y U V SSIM bytes kbit/s
    row Sandrel sandrel "$out"
    row "x264 medium" x264 "$work/x264.mp4"
    row "x264 held" held "$work/held.mp4"
    row "held, no trel" rules "$work/rules.mp4"
    [ -n "$asked" ] && row "x264 as asked" asked "$work/asked.mp4"
    [ -n "$hb" ] && row HandBrakeCLI handbrake "$work/handbrake.mp4"
    # x264 held misses the target rate by more than Sandrel does on some clips: it is coded again
    # at other targets (the first moved by the ratio of the video rates, then by the secant over the
    # last two runs) until one run lies within 1 % of Sandrel's rate and the runs lie on both sides
    # of it, four runs at most; its PSNR at Sandrel's rate is interpolated in log rate between the
    # runs nearest to it on either side. While every run lies on one side the next one aims half a
    # percent past Sandrel's rate, so that the figure is read between two runs, not beyond them.
    v_sandrel=$(video_rate "$out")
    echo "4000 $(video_rate "$work/held.mp4") $(cat "$work/held.psnr")" >"$work/runs"
    for i in 1 2 3 4; do
      aim=$(awk -v s="$v_sandrel" '$2 < s { lo = 1 } $2 > s { hi = 1 }
        END { printf "%.3f", lo && hi ? s : hi ? s * 0.995 : s * 1.005 }' "$work/runs")
      target=$(tail -2 "$work/runs" | awk -v s="$aim" '{ t[NR] = $1; v[NR] = $2 }
        END { n = NR; x = (n < 2 || v[n] == v[1]) ? t[n] * s / v[n] : t[n] + (s - v[n]) * (t[n] - t[1]) / (v[n] - v[1])
              if (x < t[n] / 2) x = t[n] / 2; if (x > t[n] * 2) x = t[n] * 2; printf "%.0f", x }')
      timed matched ffmpeg -v error -y -i "$src" -c:v libx264 -preset medium -profile:v "$profile" -b:v "${target}k" \
        -x264-params "$held" -c:a aac -b:a 128k "$work/matched.mp4"
      vb=$(video_rate "$work/matched.mp4")
      echo "$target $vb $(quality "$work/matched.mp4" | cut -d' ' -f1)" >>"$work/runs"
      awk -v s="$v_sandrel" '$2 <= s { lo = 1 } $2 >= s { hi = 1 } $2 / s > 0.99 && $2 / s < 1.01 { near = 1 }
        END { exit !(lo && hi && near) }' "$work/runs" && break
    done
    # The nearest run below Sandrel's rate and the nearest above (or the two nearest on one side).
    at_rate=$(sort -k2 -n "$work/runs" | awk -v s="$v_sandrel" '{ v[NR] = $2; p[NR] = $3 }
      END { k = 1; while (k < NR - 1 && v[k + 1] < s) k++
            printf "%.0f %.0f %.4f", v[k], v[k + 1], p[k] + (p[k + 1] - p[k]) * (log(s) - log(v[k])) / (log(v[k + 1]) - log(v[k])) }')
    s=$(cat "$work/sandrel.psnr")
    printf "Sandrel - x264 medium: %+.2f dB; Sandrel - x264 held to the job's structure: %+.2f dB\n" \
      "$(echo "$s - $(cat "$work/x264.psnr")" | bc -l)" "$(echo "$s - $(cat "$work/held.psnr")" | bc -l)"
    printf "Sandrel - x264 held without trellis and decimation, as the job codes its blocks: %+.2f dB\n" \
      "$(echo "$s - $(cat "$work/rules.psnr")" | bc -l)"
    printf "Sandrel - x264 held at Sandrel's video rate of %.0f kbit/s (its runs at %.0f and %.0f): %+.2f dB\n" \
      "$v_sandrel" $(echo "$at_rate" | cut -d' ' -f1,2) "$(echo "$s - ${at_rate##* }" | bc -l)"
    [ -z "$split" ] || split_gap
    rm -f "$src"
  done
done
[ -n "$(command -v HandBrakeCLI)" ] || echo "HandBrakeCLI is not installed (Debian package handbrake-cli): no HandBrake figures."

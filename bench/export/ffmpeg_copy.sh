#!/usr/bin/env bash
# One normalised copy made by FFmpeg, the peer of tavrel-normalise in
# bench/export/run.sh, which runs this once per file through xargs (one at a
# time, or several at once):
#
#   ffmpeg_copy.sh linear  DIR TARGET CEILING LRA ENCODING RATE FILE
#       loudnorm's two passes: the first measures (print_format=json), the
#       second is given the measured_* values and linear=true
#   ffmpeg_copy.sh dynamic DIR TARGET CEILING LRA ENCODING RATE FILE
#       loudnorm's single pass (its dynamic mode)
#   ffmpeg_copy.sh volume  DIR ENCODING RATE GAIN FILE
#       a plain volume filter of GAIN dB
#
# The copy is DIR/STEM.wav, .flac or .mp3 (STEM: FILE's name without its
# extension), encoded as ENCODING (wav16, wav24, flac16, flac24, mp3) at RATE
# Hz (loudnorm works at 192 kHz; the copy is brought back to the source's rate
# with FFmpeg's default resampler, as a user would with -ar). mp3 is libmp3lame
# at the source's bitrate, read by ffprobe from its audio stream (else from
# the container) and given as -b:a, as tavrel-normalise encodes a lossy copy.
# loudnorm's closing statistics (its JSON, with normalization_type) go to
# DIR/STEM.loudnorm.json. No dither: FFmpeg's default.
set -euo pipefail

usage() { echo "usage: see the head of $0" >&2; exit 2; }
[ $# -ge 1 ] || usage
mode=$1; shift
case $mode in
  linear | dynamic) [ $# -eq 7 ] || usage; dir=$1 target=$2 ceiling=$3 lra=$4 encoding=$5 rate=$6 file=$7 ;;
  volume) [ $# -eq 5 ] || usage; dir=$1 encoding=$2 rate=$3 gain=$4 file=$5 ;;
  *) usage ;;
esac
case $encoding in
  wav16) codec=(-c:a pcm_s16le) ext=wav ;;
  wav24) codec=(-c:a pcm_s24le) ext=wav ;;
  flac16) codec=(-c:a flac -sample_fmt s16) ext=flac ;;
  flac24) codec=(-c:a flac -sample_fmt s32 -bits_per_raw_sample 24) ext=flac ;;
  mp3)
    bitrate=$(ffprobe -v error -select_streams a:0 -show_entries stream=bit_rate -of csv=p=0 -i "$file")
    [[ $bitrate =~ ^[0-9]+$ ]] ||
      bitrate=$(ffprobe -v error -show_entries format=bit_rate -of csv=p=0 -i "$file")
    [[ $bitrate =~ ^[0-9]+$ ]] || { echo "ffmpeg_copy.sh: $file: no bitrate from ffprobe" >&2; exit 1; }
    codec=(-c:a libmp3lame -b:a "$bitrate") ext=mp3 ;;
  *) echo "ffmpeg_copy.sh: no encoding \"$encoding\"" >&2; exit 2 ;;
esac
name=$(basename -- "$file")
stem=${name%.*}
out="$dir/$stem.$ext"
ff=(ffmpeg -nostdin -hide_banner -nostats -y)

# ffmpeg_log ARGS...: FFmpeg's log of one run; on a failure its last lines go
# to stderr and the copy fails.
ffmpeg_log() {
  local log
  if ! log=$("${ff[@]}" "$@" 2>&1); then
    echo "ffmpeg_copy.sh: $file: FFmpeg failed:" >&2
    tail -n 5 <<<"$log" >&2
    exit 1
  fi
  printf '%s\n' "$log"
}
# stats TEXT: loudnorm's JSON block at the end of FFmpeg's log.
stats() { sed -n '/^{$/,/^}$/p' <<<"$1"; }
# value STATS KEY: one field of that block ("input_i" : "-17.26",).
value() {
  local found
  found=$(sed -n "s/^[[:space:]]*\"$2\" : \"\([^\"]*\)\",\{0,1\}$/\1/p" <<<"$1" | tail -n 1)
  [ -n "$found" ] || { echo "ffmpeg_copy.sh: $file: no $2 in loudnorm's first pass" >&2; exit 1; }
  echo "$found"
}

case $mode in
  linear)
    first=$(ffmpeg_log -i "$file" -af "loudnorm=I=$target:TP=$ceiling:LRA=$lra:print_format=json" -f null -)
    first=$(stats "$first")
    # One assignment per value, so that a missing one stops the copy.
    measured_i=$(value "$first" input_i)
    measured_tp=$(value "$first" input_tp)
    measured_lra=$(value "$first" input_lra)
    measured_thresh=$(value "$first" input_thresh)
    offset=$(value "$first" target_offset)
    filter="loudnorm=I=$target:TP=$ceiling:LRA=$lra:measured_I=$measured_i:measured_TP=$measured_tp"
    filter+=":measured_LRA=$measured_lra:measured_thresh=$measured_thresh:offset=$offset"
    filter+=":linear=true:print_format=json"
    log=$(ffmpeg_log -i "$file" -af "$filter" -ar "$rate" "${codec[@]}" "$out")
    stats "$log" > "$dir/$stem.loudnorm.json"
    ;;
  dynamic)
    log=$(ffmpeg_log -i "$file" -af "loudnorm=I=$target:TP=$ceiling:LRA=$lra:print_format=json" \
      -ar "$rate" "${codec[@]}" "$out")
    stats "$log" > "$dir/$stem.loudnorm.json"
    ;;
  volume)
    "${ff[@]}" -v error -i "$file" -af "volume=${gain}dB" -ar "$rate" "${codec[@]}" "$out"
    ;;
esac

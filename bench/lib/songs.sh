# shellcheck shell=bash
# The benchmarks' music-like test material, sourced by bench/measure/run.sh and
# bench/export/run.sh so that both make, and share, the same files:
#
#   generate NAME RATE FRAMES SEED [CHANNELS] [CODEC]
#       a 16-bit (or CODEC: pcm_s24le) WAV $data/NAME ($data: the caller's data folder) of pink noise
#       under a chord and a bass line with slow swells, kept while its stamps
#       NAME.frames and NAME.channels match
#   song_lengths
#       the eight song lengths, one "SECONDS FRAMES" line each (150..330 s
#       drawn with a fixed seed, at 44.1 kHz)
#   song_seed I
#       the generator's seed for song I (1..8)
#
# Changing any of these changes every result measured on the songs: the
# stamps do not record the seed or the recipe.
# Needs: ffmpeg, python3.

# generate NAME RATE FRAMES SEED [CHANNELS] [CODEC]: a 16-bit WAV (CODEC
# pcm_s16le, or pcm_s24le for 24 bits) of exactly FRAMES frames; CHANNELS 1, 2 (default) or 6 (5.1: FL FR FC LFE BL BR). Every channel
# has its own pink noise; the chord is shared (centre-heavy in 5.1). Kept while
# its stamps NAME.frames and NAME.channels match.
generate() {
  # shellcheck disable=SC2154  # $data is the caller's
  local name=$1 rate=$2 frames=$3 seed=$4 channels=${5:-2} codec=${6:-pcm_s16le} file="$data/$1"
  if [ -f "$file" ] && [ "$(cat "$file.frames" 2>/dev/null)" = "$frames" ] &&
     [ "$(cat "$file.channels" 2>/dev/null || echo 2)" = "$channels" ]; then return; fi
  local layout noise="" inputs="" tones c extra
  case $channels in
    1) layout=mono; tones="aformat=channel_layouts=mono" ;;
    2) layout=stereo; tones="aformat=channel_layouts=stereo" ;;
    6) layout=5.1; tones="pan=5.1|FL=0.7*c0|FR=0.7*c0|FC=c0|LFE=0.5*c0|BL=0.3*c0|BR=0.3*c0" ;;
    *) echo "generate: $channels channels not made"; exit 1 ;;
  esac
  echo "generating $name ($frames frames, $channels channels at $rate Hz)"
  for ((c = 0; c < channels; c++)); do
    extra=""
    if [ "$channels" = 6 ]; then
      case $c in 3) extra=",lowpass=f=120,volume=-6dB" ;; 4 | 5) extra=",volume=-4dB" ;; esac
    fi
    noise+="anoisesrc=color=pink:sample_rate=$rate:amplitude=0.5:seed=$((seed + c))${extra}[n$c];"
    inputs+="[n$c]"
  done
  if [ "$channels" = 1 ]; then
    noise+="[n0]tremolo=f=0.37:d=0.7[n];"
  else
    noise+="${inputs}join=inputs=$channels:channel_layout=$layout,tremolo=f=0.37:d=0.7[n];"
  fi
  rm -f "$file.frames" "$file.channels"
  ffmpeg -nostdin -v error -y -filter_complex "${noise}\
sine=frequency=220:sample_rate=${rate}[a];sine=frequency=277.18:sample_rate=${rate}[b];\
sine=frequency=329.63:sample_rate=$rate,tremolo=f=2:d=0.9[c];\
sine=frequency=55:sample_rate=$rate,tremolo=f=1.7:d=1[d];\
[a][b][c][d]amix=inputs=4:normalize=0,volume=0.15,${tones}[t];\
[n][t]amix=inputs=2:normalize=0,tremolo=f=0.1:d=0.6,volume=6dB,atrim=end_sample=${frames}[out]" \
    -map "[out]" -c:a "$codec" "$file"
  echo "$frames" > "$file.frames"
  echo "$channels" > "$file.channels"
}

# song_lengths: "SECONDS FRAMES" for each of the eight songs, uniform in
# 150..330 s from random.Random(9), FRAMES at 44.1 kHz.
song_lengths() {
  /usr/bin/python3 -c '
import random
draw = random.Random(9)
for _ in range(8):
    seconds = draw.uniform(150, 330)
    print(f"{seconds:.3f} {round(seconds * 44100)}")'
}

# song_seed I: the seed generate() is given for song I.
song_seed() { echo $((69 + 2 * $1)); }

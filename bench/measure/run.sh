#!/usr/bin/env bash
# Measuring speed and memory of tavrel-measure beside its peers, in one run:
#   - FFmpeg's ebur128 filter with true peak (the usual command-line tool);
#   - the same contract in NumPy/SciPy (scipy_measure.py: Fourier resampling
#     to 48 kHz, BS.1770 gating, fourfold oversampled peak).
# Inputs are generated into bench/data/ (music-like: pink noise in stereo,
# a chord and a bass line, slow swells), at awkward lengths: a prime number of
# frames is the hard case for Fourier resampling.
#
# Usage: bench/measure/run.sh [BUILD_DIR]   (default: build)
# Needs: ffmpeg, hyperfine, /usr/bin/time, python3 with numpy, scipy, soundfile.
# Results: bench/results/measure/ (JSON from hyperfine, logs) and a summary.
# Set TAVREL_BENCH_SKIP_LONG=1 to leave out the 60-minute file, and
# TAVREL_BENCH_SCIPY_LONG=1 to run the SciPy peer on it too (many GiB).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
tool="$build/tavrel-measure"
data="$root/bench/data"
results="$root/bench/results/measure"
python=/usr/bin/python3
scipy_tool="$root/bench/measure/scipy_measure.py"
mkdir -p "$data" "$results"
[ -x "$tool" ] || { echo "no $tool: build it first (cmake --build $build --target tavrel-measure)"; exit 1; }
for need in ffmpeg hyperfine /usr/bin/time; do
  command -v "$need" >/dev/null || { echo "missing: $need (scripts/install-deps)"; exit 1; }
done
have_scipy=1
"$python" -c "import numpy, scipy, soundfile" 2>/dev/null || { have_scipy=0; echo "SciPy peer skipped: python3-numpy python3-scipy python3-soundfile missing"; }

# generate NAME RATE FRAMES SEED: a stereo 16-bit WAV of exactly FRAMES frames.
generate() {
  local name=$1 rate=$2 frames=$3 seed=$4 file="$data/$1"
  if [ -f "$file" ] && [ -f "$file.frames" ] && [ "$(cat "$file.frames")" = "$frames" ]; then return; fi
  echo "generating $name ($frames frames at $rate Hz)"
  ffmpeg -nostdin -v error -y -filter_complex "\
anoisesrc=color=pink:sample_rate=$rate:amplitude=0.5:seed=$seed[nl];\
anoisesrc=color=pink:sample_rate=$rate:amplitude=0.5:seed=$((seed + 1))[nr];\
[nl][nr]join=inputs=2:channel_layout=stereo,tremolo=f=0.37:d=0.7[n];\
sine=frequency=220:sample_rate=$rate[a];sine=frequency=277.18:sample_rate=$rate[b];\
sine=frequency=329.63:sample_rate=$rate,tremolo=f=2:d=0.9[c];\
sine=frequency=55:sample_rate=$rate,tremolo=f=1.7:d=1[d];\
[a][b][c][d]amix=inputs=4:normalize=0,volume=0.15,aformat=channel_layouts=stereo[t];\
[n][t]amix=inputs=2:normalize=0,tremolo=f=0.1:d=0.6,volume=6dB,atrim=end_sample=$frames[out]" \
    -map "[out]" -c:a pcm_s16le "$file"
  echo "$frames" > "$file.frames"
}

generate prime-44k.wav 44100 10584001 11        # 240 s, prime length
generate smooth-44k.wav 44100 10584000 11       # 240 s, 2^6 3^3 5^3 7^2
generate prime-48k.wav 48000 11520013 21        # 240 s at 48 kHz, prime length
jobs_files=()
seed=31
for frames in 1323001 1323017 1323041 1323043 1323053 1323073 1323079 1323107; do
  generate "batch-$frames.wav" 44100 "$frames" "$seed"
  jobs_files+=("$data/batch-$frames.wav")
  seed=$((seed + 2))
done
[ "${TAVREL_BENCH_SKIP_LONG:-0}" = 1 ] || generate hour-44k.wav 44100 158760013 41   # 60 min, prime

ffmpeg_cmd() { echo "ffmpeg -nostdin -nostats -hide_banner -i $1 -af ebur128=peak=true -f null -"; }

echo
echo "== Values (tavrel-measure, SciPy, FFmpeg) on the 240 s files"
for f in prime-44k.wav smooth-44k.wav prime-48k.wav; do
  echo "-- $f"
  "$tool" --json "$data/$f"
  [ $have_scipy = 0 ] || "$python" "$scipy_tool" "$data/$f"
  $(ffmpeg_cmd "$data/$f") 2>&1 | grep -E "^ +(I|Peak):" | tr -s ' ' | paste -sd' ' | sed 's/^/ffmpeg:/'
done

echo
echo "== Time (hyperfine)"
for f in prime-44k.wav smooth-44k.wav prime-48k.wav; do
  commands=("$tool $data/$f" "$(ffmpeg_cmd "$data/$f")")
  names=(tavrel ffmpeg)
  if [ $have_scipy = 1 ]; then commands+=("$python $scipy_tool $data/$f"); names+=(scipy); fi
  args=()
  for i in "${!commands[@]}"; do args+=(--command-name "${names[$i]}" "${commands[$i]}"); done
  hyperfine --style basic --warmup 1 --runs 3 --export-json "$results/time-${f%.wav}.json" "${args[@]}"
done
hyperfine --style basic --warmup 1 --runs 3 --export-json "$results/time-jobs.json" \
  --command-name "jobs 1" "$tool --jobs 1 ${jobs_files[*]}" \
  --command-name "jobs 2" "$tool --jobs 2 ${jobs_files[*]}"

echo
echo "== Peak memory (/usr/bin/time -v), prime-44k.wav"
rss() {  # rss NAME COMMAND...: peak resident set in MiB and wall time
  local log="$results/rss-$1.log"; shift
  /usr/bin/time -v "$@" >/dev/null 2>"$log" || true
  awk -F': ' '/Maximum resident/ {rss=$2} /Elapsed \(wall/ {wall=$2} END {printf "%d %s\n", rss/1024, wall}' "$log"
}
{
  echo "tavrel $(rss tavrel "$tool" "$data/prime-44k.wav")"
  echo "ffmpeg $(rss ffmpeg $(ffmpeg_cmd "$data/prime-44k.wav"))"
  [ $have_scipy = 0 ] || echo "scipy $(rss scipy "$python" "$scipy_tool" "$data/prime-44k.wav")"
} | tee "$results/memory.txt"

if [ "${TAVREL_BENCH_SKIP_LONG:-0}" != 1 ]; then
  echo
  echo "== 60 minutes, stereo 44.1 kHz, 158,760,013 frames (prime), measured whole"
  "$tool" --json "$data/hour-44k.wav" | tee "$results/hour-values.txt"
  {
    echo "tavrel $(rss hour-tavrel "$tool" "$data/hour-44k.wav")"
    echo "ffmpeg $(rss hour-ffmpeg $(ffmpeg_cmd "$data/hour-44k.wav"))"
    if [ $have_scipy = 1 ] && [ "${TAVREL_BENCH_SCIPY_LONG:-0}" = 1 ]; then
      echo "scipy $(rss hour-scipy "$python" "$scipy_tool" "$data/hour-44k.wav")"
    fi
  } | tee "$results/hour.txt"
fi

echo
"$python" "$root/bench/measure/summary.py" "$results"

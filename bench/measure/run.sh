#!/usr/bin/env bash
# Measuring speed and memory of tavrel-measure beside its peers, in one run:
#   - FFmpeg's ebur128 filter with true peak (the usual command-line tool);
#   - the same contract in NumPy/SciPy (scipy_measure.py: Fourier resampling
#     to 48 kHz, BS.1770 gating, fourfold oversampled peak).
# Inputs are generated once into bench/data/ (music-like: pink noise on every
# channel, a chord and a bass line, slow swells), at awkward lengths: a prime
# number of frames is the hard case for Fourier resampling, and a prime p
# whose p - 1 has a large prime factor is harder still.
#
#   song-1..song-8   8 "songs", 150..330 s drawn with a fixed seed, 44.1 kHz stereo
#   smooth-44k       240 s, 10,584,000 frames (2^6 3^3 5^3 7^2)
#   prime-44k        240 s, 10,584,001 frames (prime, p - 1 smooth)
#   prime-rough-44k  240 s, 10,584,011 frames (prime, p - 1 = 2 5 59 17939)
#   prime-48k        240 s at 48 kHz, 11,520,013 frames (prime)
#   mono-44k         240 s mono, 10,584,029 frames (prime; 48 kHz length prime too)
#   surround-44k     240 s 5.1, 10,584,061 frames (prime; LFE low-passed, quieter)
#   ten-min-44k      10 min, 26,460,011 frames (prime; 48 kHz length prime too)
#   master-4min-48k  4 min 24-bit 48 kHz stereo, 11,520,029 frames (prime)
#   master-20min-48k 20 min 24-bit 48 kHz stereo, 57,600,031 frames (prime)
#   song-1..3.mp3/.m4a/.ogg  the first three songs encoded as a delivery would
#                    be: MP3 (LAME, 256 kbit/s), AAC in M4A (256 kbit/s), Ogg
#                    Vorbis (quality 6)
#   hour-44k         60 min, 158,760,013 frames (prime)
#   master-60min-48k 60 min 16-bit 48 kHz stereo, 172,800,011 frames (prime)
#   three-hours-44k  3 h, 476,280,047 frames (prime), only on request
#   batch            the 8 songs at once (--json --jobs 2) against FFmpeg one by one
#   jobs             8 files of 30 s: tavrel-measure --jobs 1 against --jobs 2
#
# tavrel-measure runs with --json, the page's road: every channel's true peak
# and its position, the loudness range and the graph's values.
# For each file up to 20 minutes: one run of each program under
# /usr/bin/time -v (values, peak memory), hyperfine of tavrel and FFmpeg, of
# SciPy (no warmup: the run before was one), and hyperfine of tavrel and
# FFmpeg both pinned to one core (taskset -c 0; tavrel sizes its worker
# threads from the affinity mask).
# Longer files: one run of each program under /usr/bin/time -v, after reading
# the file once into the page cache.
#
# The tavrel-measure of BUILD_DIR is copied once at the start (waiting for it
# while it is missing), so a rebuild during the run does not mix two builds.
# Two runs at once would share the results folder: the second waits for the
# first.
#
# Usage: bench/measure/run.sh [BUILD_DIR]   (default: build)
# Needs: ffmpeg, hyperfine, taskset, factor, /usr/bin/time, python3 with
# numpy, scipy, soundfile (scripts/install-deps).
# Results: bench/results/measure/ (hyperfine JSON, /usr/bin/time logs, values,
# files.tsv listing this run's files), summary.txt and a dated copy of it.
#
# Environment:
#   TAVREL_BENCH_ONLY="song prime-44k"  only these files: each word is a file
#                              name, a name prefix before "-" (song, prime, hour)
#                              or a group (song, 240s, 10min, 48k, compressed,
#                              long, batch, jobs); globs work
#   TAVREL_BENCH_SKIP_LONG=1   leave out the 60-minute file
#   TAVREL_BENCH_THREE_HOURS=1 add the three-hour file (about 2 GiB of WAV;
#                              tavrel and FFmpeg only)
#   TAVREL_BENCH_SCIPY_LONG=1  SciPy on the 60-minute file too (many GiB)
#   TAVREL_BENCH_SCIPY=0       no SciPy at all
#   TAVREL_BENCH_SINGLE=0      no pass pinned to one core
#   TAVREL_BENCH_RUNS=N        hyperfine runs per program (default 3; warmup 1)
#   TAVREL_BENCH_WAIT=S        how long to wait for a missing tavrel-measure (600)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
built_tool="$build/tavrel-measure"
data="$root/bench/data"
results="$root/bench/results/measure"
python=/usr/bin/python3
scipy_tool="$root/bench/measure/scipy_measure.py"
runs=${TAVREL_BENCH_RUNS:-3}
only=${TAVREL_BENCH_ONLY:-}
mkdir -p "$data" "$results"
for need in ffmpeg hyperfine taskset factor flock /usr/bin/time "$python"; do
  command -v "$need" >/dev/null || { echo "missing: $need (scripts/install-deps)"; exit 1; }
done
exec 9>"$results/.lock"
if ! flock -n 9; then
  echo "another bench/measure/run.sh is using $results: waiting for it"
  flock 9
fi
have_scipy=1
if [ "${TAVREL_BENCH_SCIPY:-1}" = 0 ]; then
  have_scipy=0
elif ! "$python" -c "import numpy, scipy, soundfile" 2>/dev/null; then
  have_scipy=0; echo "SciPy peer skipped: python3-numpy python3-scipy python3-soundfile missing"
fi

# The build under test: wait while it is missing or was written in the last
# few seconds (a link in progress), then copy it; it links only system libraries.
tool="$results/tavrel-measure"
started=$(date +%s)
waited=0
until [ -x "$built_tool" ] &&
      [ $(($(date +%s) - $(stat -c %Y "$built_tool" 2>/dev/null || date +%s))) -ge 5 ] &&
      "$built_tool" --version >/dev/null 2>&1; do
  if [ "$waited" -ge "${TAVREL_BENCH_WAIT:-600}" ]; then
    echo "no usable $built_tool: build it first (cmake --build $build --target tavrel-measure)"; exit 1
  fi
  [ "$waited" -gt 0 ] || echo "waiting for $built_tool ..."
  sleep 5; waited=$((waited + 5))
done
built_at=$(stat -c %Y "$built_tool")
cp "$built_tool" "$tool.new" && mv "$tool.new" "$tool"
{
  echo "binary: $built_tool"
  echo "version: $("$tool" --version)"
  echo "built: $(date -d "@$built_at" '+%F %T %z')"
  echo "md5: $(md5sum <"$tool" | cut -c1-12)"
  echo "head: $(git -C "$root" log -1 --format='%h %ci' 2>/dev/null || echo unknown)"
  echo "uncommitted in src/: $(git -C "$root" status --porcelain -- src 2>/dev/null | wc -l) files"
  echo "files in src/ changed since the build: $(find "$root/src" -type f -newermt "@$built_at" | wc -l)"
  echo "run started: $(date -d "@$started" '+%F %T %z'), load $(cut -d' ' -f1-3 /proc/loadavg)"
} > "$results/build.txt"
cat "$results/build.txt"

# selected NAME GROUP: whether TAVREL_BENCH_ONLY (empty: everything) asks for it.
selected() {
  [ -n "$only" ] || return 0
  local word
  for word in $only; do
    # shellcheck disable=SC2053  # $word is a pattern on purpose
    if [[ $1 == $word || $1 == $word-* || $2 == $word ]]; then return 0; fi
  done
  return 1
}

# generate, song_lengths and song_seed: the songs and their generator, shared
# with bench/export/run.sh.
# shellcheck source=bench/lib/songs.sh
source "$root/bench/lib/songs.sh"

largest_prime() { factor "$1" | awk '{print $NF}'; }

# The list: NAME GROUP RATE CHANNELS FRAMES SEED [CODEC]
entries=()
echo
echo "== Song lengths: uniform in 150..330 s, random.Random(9), 44.1 kHz stereo"
i=0
while read -r seconds frames; do
  i=$((i + 1))
  at48=$((frames * 48000 / 44100))
  printf 'song-%d  %7.2f s  %9d frames (largest prime %8d)  at 48 kHz %9d (largest prime %8d)\n' \
    "$i" "$seconds" "$frames" "$(largest_prime "$frames")" "$at48" "$(largest_prime "$at48")"
  entries+=("song-$i song 44100 2 $frames $(song_seed "$i")")
done < <(song_lengths)
entries+=(
  "smooth-44k 240s 44100 2 10584000 11"
  "prime-44k 240s 44100 2 10584001 11"
  "prime-rough-44k 240s 44100 2 10584011 13"
  "prime-48k 240s 48000 2 11520013 21"
  "mono-44k 240s 44100 1 10584029 15"
  "surround-44k 240s 44100 6 10584061 17"
  "ten-min-44k 10min 44100 2 26460011 25"
  "master-4min-48k 48k 48000 2 11520029 43 pcm_s24le"
  "master-20min-48k 48k 48000 2 57600031 45 pcm_s24le"
)
[ "${TAVREL_BENCH_SKIP_LONG:-0}" = 1 ] ||
  entries+=("hour-44k long 44100 2 158760013 41" "master-60min-48k long 48000 2 172800011 47")
if [ "${TAVREL_BENCH_THREE_HOURS:-0}" = 1 ]; then
  entries+=("three-hours-44k long 44100 2 476280047 61")
elif [ -n "$only" ] && selected three-hours-44k long; then
  echo "(three-hours-44k needs TAVREL_BENCH_THREE_HOURS=1)"
fi
echo "prime-rough-44k: p = $(factor 10584011 | cut -d: -f2 | xargs), p - 1 = $(factor 10584010 | cut -d: -f2 | xargs)"

echo
echo "== Inputs (bench/data)"
: > "$results/files.tsv"
for entry in "${entries[@]}"; do
  read -r name group rate channels frames seed codec <<<"$entry"
  selected "$name" "$group" || continue
  generate "$name.wav" "$rate" "$frames" "$seed" "$channels" "${codec:-pcm_s16le}"
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$group" "$rate" "$channels" "$data/$name.wav" >> "$results/files.tsv"
done
# Compressed deliveries of the first three songs, made once (their stamps
# are the source's: the decoded length differs by the codec's padding).
for i in 1 2 3; do
  for kind in mp3 m4a ogg; do
    name="song-$i.$kind"
    selected "$name" compressed || continue
    frames=$(sed -n "${i}p" <(song_lengths) | awk '{print $2}')
    generate "song-$i.wav" 44100 "$frames" "$(song_seed "$i")"
    if [ ! -f "$data/$name" ] || [ "$data/$name" -ot "$data/song-$i.wav" ]; then
      echo "encoding $name"
      case $kind in
        mp3) codec=(-c:a libmp3lame -b:a 256k) ;;
        m4a) codec=(-c:a aac -b:a 256k) ;;
        ogg) codec=(-c:a libvorbis -q:a 6) ;;
      esac
      ffmpeg -nostdin -v error -y -i "$data/song-$i.wav" "${codec[@]}" "$data/$name"
    fi
    cp "$data/song-$i.wav.frames" "$data/$name.frames"
    cp "$data/song-$i.wav.channels" "$data/$name.channels"
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" compressed 44100 2 "$data/$name" >> "$results/files.tsv"
  done
done
jobs_files=()
if selected jobs jobs; then
  seed=31
  for frames in 1323001 1323017 1323041 1323043 1323053 1323073 1323079 1323107; do
    generate "batch-$frames.wav" 44100 "$frames" "$seed"
    jobs_files+=("$data/batch-$frames.wav")
    seed=$((seed + 2))
  done
fi

q() { printf '%q ' "$@"; }   # one shell word per argument, for hyperfine
# timed LOG OUT ERR COMMAND...: one run under /usr/bin/time -v; a failure is
# reported and the run goes on.
timed() {
  local log=$1 out=$2 err=$3; shift 3
  /usr/bin/time -v -o "$log" "$@" >"$out" 2>"$err" || echo "   !! failed ($(head -c 300 "$err")): $*"
}
# bench JSON WARMUP COMMAND-NAME COMMAND ...: hyperfine, TAVREL_BENCH_RUNS runs
# of each command after WARMUP unmeasured ones (none when only one run is
# asked for); a failure is reported and the run goes on.
bench() {
  local json=$1 warmup=$2 args=(); shift 2
  [ "$runs" -gt 1 ] || warmup=0
  while [ $# -gt 0 ]; do args+=(--command-name "$1" "$2"); shift 2; done
  hyperfine --style basic --warmup "$warmup" --runs "$runs" --export-json "$json" "${args[@]}" ||
    { echo "   !! hyperfine failed"; rm -f "$json"; }
}

echo
echo "== Measuring (values and peak memory from one run under /usr/bin/time -v, then hyperfine)"
while IFS=$'\t' read -r -u 3 name group rate channels file; do
  rm -f "$results"/time-"$name".json "$results"/time-"$name"-scipy.json "$results"/time1-"$name".json "$results"/rss-"$name"-* "$results"/values-"$name"-*
  ff=(ffmpeg -nostdin -nostats -hide_banner -i "$file" -af ebur128=peak=true -f null -)
  scipy=$have_scipy
  if [ "$group" = long ] && { [ "${TAVREL_BENCH_SCIPY_LONG:-0}" != 1 ] || [ "$name" = three-hours-44k ]; }; then scipy=0; fi
  # SciPy's reader takes neither AAC nor, at this length, a reasonable time.
  if [ "$group" = compressed ] || [ "$group" = 48k ]; then scipy=0; fi
  echo
  echo "-- $name: $(cat "$file.frames") frames, $channels channels at $rate Hz (load $(cut -d' ' -f1 /proc/loadavg))"
  [ "$group" != long ] || cat "$file" > /dev/null   # into the page cache before the single timed runs
  r="$results/rss-$name" v="$results/values-$name"
  timed "$r-tavrel.log" "$v-tavrel.json" "$v-tavrel.err" "$tool" --json "$file"
  timed "$r-ffmpeg.log" /dev/null "$v-ffmpeg.txt" "${ff[@]}"
  [ "$scipy" = 0 ] || timed "$r-scipy.log" "$v-scipy.json" "$v-scipy.err" "$python" "$scipy_tool" "$file"
  sed 's/^/   tavrel: /' "$v-tavrel.json"
  [ "$scipy" = 0 ] || sed 's/^/   scipy:  /' "$v-scipy.json"
  grep -E "^ +(I|Peak):" "$v-ffmpeg.txt" | tr -s ' ' | paste -sd' ' | sed 's/^/   ffmpeg:/' || true
  for t in tavrel ffmpeg scipy; do
    [ -f "$r-$t.log" ] || continue
    awk -F': ' -v t="$t" '/Maximum resident/ {rss = $2} /Elapsed \(wall/ {wall = $2}
      END {printf "   %-6s %6d MiB peak, %s wall\n", t, rss / 1024, wall}' "$r-$t.log"
  done
  [ "$group" != long ] || continue
  bench "$results/time-$name.json" 1 tavrel "$(q "$tool" --json "$file")" ffmpeg "$(q "${ff[@]}")"
  # SciPy's run above already read the file and loaded its modules: no warmup.
  [ "$scipy" = 0 ] || bench "$results/time-$name-scipy.json" 0 scipy "$(q "$python" "$scipy_tool" "$file")"
  if [ "${TAVREL_BENCH_SINGLE:-1}" != 0 ]; then
    echo "   pinned to one core:"
    bench "$results/time1-$name.json" 1 tavrel "$(q taskset -c 0 "$tool" --json "$file")" \
      ffmpeg "$(q taskset -c 0 "${ff[@]}")"
  fi
done 3< "$results/files.tsv"

rm -f "$results/time-batch.json"
if selected batch batch; then
  # The page's batch: the eight songs measured at once (two at a time, every
  # channel's peak) against FFmpeg measuring them one by one.
  songs=()
  for i in 1 2 3 4 5 6 7 8; do [ -f "$data/song-$i.wav" ] && songs+=("$data/song-$i.wav"); done
  if [ ${#songs[@]} = 8 ]; then
    echo
    echo "== The eight songs as a batch: tavrel-measure --json --jobs 2 against FFmpeg one by one"
    ff_loop='for f in "$@"; do ffmpeg -nostdin -nostats -hide_banner -i "$f" -af ebur128=peak=true -f null - 2>/dev/null; done'
    bench "$results/time-batch.json" 1 "tavrel batch" "$(q "$tool" --json --jobs 2 "${songs[@]}")" \
      "ffmpeg one by one" "$(q bash -c "$ff_loop" ffmpeg "${songs[@]}")"
  fi
fi

rm -f "$results/time-jobs.json"
if [ ${#jobs_files[@]} -gt 0 ]; then
  echo
  echo "== 8 files of 30 s at once: --jobs 1 against --jobs 2"
  bench "$results/time-jobs.json" 1 "jobs 1" "$(q "$tool" --jobs 1 "${jobs_files[@]}")" \
    "jobs 2" "$(q "$tool" --jobs 2 "${jobs_files[@]}")"
fi

echo
"$python" "$root/bench/measure/summary.py" "$results" | tee "$results/summary.txt"
cp "$results/summary.txt" "$results/summary-$(date -d "@$started" +%Y%m%d-%H%M%S).txt"

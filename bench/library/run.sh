#!/usr/bin/env bash
# Whole-library tagging: tavrel-tag beside FFmpeg, in one run. What it
# measures and how to read it: bench/library/README.md.
#
#   library   200 tracks in 20 album folders, made once into
#             bench/data/library from the eight songs of bench/lib/songs.sh:
#             each track an excerpt of a song (lengths drawn in 60..240 s with a
#             fixed seed, so they end anywhere), at an album level and a track
#             level of its own; each album in one format, the formats mixed
#             over the library (FLAC, MP3, M4A/AAC, Ogg Vorbis, Ogg Opus, WAV).
#   runs      on a fresh copy of the library each time:
#               tavrel-tag --recursive --jobs 2 (album by folder: measuring,
#                 album loudness, writing every track's tags safely);
#               tavrel-tag --recursive --skip-tagged on the tagged library;
#               the same as two shards under GNU parallel (--shard {}/2);
#             and FFmpeg's ebur128 filter with peak=true measuring the same
#             files one by one (one process per file), one at a time and two
#             at a time (xargs -P 2). FFmpeg writes no tags and gives no album.
#
# Each timing is the median of RUNS runs (default 3). Results:
# bench/results/library/summary.txt and a dated copy.
#
# Usage: bench/library/run.sh [BUILD_DIR]   (default: build; needs tavrel-tag)
# Needs: ffmpeg (libmp3lame, libopus, libvorbis), GNU parallel, python3.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs=${RUNS:-3}
data="$root/bench/data"
library="$data/library"
results="$root/bench/results/library"
mkdir -p "$data" "$results"
# shellcheck source=../lib/songs.sh
source "$root/bench/lib/songs.sh"

tool="$(mktemp -d)"
work="$(mktemp -d)"
trap 'rm -rf "$tool" "$work"' EXIT
cp "$build/tavrel-tag" "$tool/"

# The songs the tracks are cut from.
i=0
while read -r _ frames; do
  i=$((i + 1))
  generate "song-$i.wav" 44100 "$frames" "$(song_seed "$i")"
done < <(song_lengths)

# The library, made once (its stamp names the recipe).
recipe="v1 200 tracks 20 albums 60..240 s seed 20"
if [ "$(cat "$library.recipe" 2>/dev/null)" != "$recipe" ]; then
  echo "making the library (once)"
  rm -rf "$library" "$library.recipe"
  mkdir -p "$library"
  /usr/bin/python3 - "$data" "$library" <<'PY' | while IFS=$'\t' read -r song start seconds gain codec out; do
import random, sys
data, library = sys.argv[1], sys.argv[2]
draw = random.Random(20)
formats = ["flac", "mp3", "m4a", "ogg", "opus", "wav", "flac", "mp3", "m4a", "flac"] * 2
for album in range(20):
    album_gain = draw.uniform(-10, 0)
    ext = formats[album]
    for track in range(10):
        seconds = draw.uniform(60, 240)
        song = draw.randint(1, 8)
        start = draw.uniform(0, 80)
        gain = album_gain + draw.uniform(-6, 2)
        print(f"{data}/song-{song}.wav\t{start:.3f}\t{seconds:.3f}\t{gain:.2f}\t{ext}\t"
              f"{library}/album {album + 1:02d}/{track + 1:02d} track.{ext}")
PY
    mkdir -p "$(dirname "$out")"
    case $codec in
      flac) args=(-c:a flac) ;;
      mp3) args=(-c:a libmp3lame -q:a 2) ;;
      m4a) args=(-c:a aac -b:a 192k) ;;
      ogg) args=(-c:a libvorbis -q:a 5) ;;
      opus) args=(-c:a libopus -b:a 128k) ;;
      wav) args=(-c:a pcm_s16le) ;;
    esac
    ffmpeg -nostdin -v error -y -ss "$start" -t "$seconds" -i "$song" -af "volume=${gain}dB" "${args[@]}" "$out"
  done
  echo "$recipe" > "$library.recipe"
fi
count=$(find "$library" -type f | wc -l)
echo "library: $count files, $(du -sh "$library" | cut -f1)"

# A fresh copy of the library into $work/lib (untimed).
fresh() { rm -rf "$work/lib"; cp -r "$library" "$work/lib"; sync; }

# median SECONDS...
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# seconds COMMAND...: the wall time of one run, its output to $work/out.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >"$work/out" 2>"$work/err" || { echo "failed: $*" >&2; tail -5 "$work/err" >&2; }
  end=$(date +%s.%N)
  python3 -c "print(f'{$end - $start:.2f}')"
}

ffmpeg_one() {
  ffmpeg -nostdin -hide_banner -nostats -i "$1" -af ebur128=peak=true -f null - 2>&1 | grep -q "Peak:"
}
export -f ffmpeg_one

declare -a t_tag t_skip t_shards t_ff1 t_ff2
for ((r = 1; r <= runs; r++)); do
  echo "run $r of $runs"
  fresh
  t_tag+=("$(seconds "$tool/tavrel-tag" --recursive --jobs 2 --json "$work/lib")")
  cp "$work/out" "$results/one-run.jsonl"
  t_skip+=("$(seconds "$tool/tavrel-tag" --recursive --skip-tagged --json "$work/lib")")
  cp "$work/out" "$results/skip-run.jsonl"
  fresh
  t_shards+=("$(seconds parallel --will-cite "$tool/tavrel-tag" --recursive --jobs 1 --json --shard {}/2 "$work/lib" ::: 1 2)")
  cp "$work/out" "$results/shards.jsonl"
  t_ff1+=("$(seconds bash -c "find '$work/lib' -type f -print0 | xargs -0 -n 1 -P 1 bash -c 'ffmpeg_one \"\$0\"'")")
  t_ff2+=("$(seconds bash -c "find '$work/lib' -type f -print0 | xargs -0 -n 1 -P 2 bash -c 'ffmpeg_one \"\$0\"'")")
done

python3 - "$results" "$work/lib" "$(median "${t_tag[@]}")" "$(median "${t_skip[@]}")" \
  "$(median "${t_shards[@]}")" "$(median "${t_ff1[@]}")" "$(median "${t_ff2[@]}")" "$count" <<'PY' | tee "$results/summary.txt"
import json, os, sys
results, lib, tag, skip, shards, ff1, ff2, count = sys.argv[1:]
tag, skip, shards, ff1, ff2 = map(float, (tag, skip, shards, ff1, ff2))
def lines(name):
    out = {}
    for line in open(os.path.join(results, name)):
        r = json.loads(line)
        out[os.path.relpath(r["path"], lib)] = r
    return out
one, sk, sh = lines("one-run.jsonl"), lines("skip-run.jsonl"), lines("shards.jsonl")
keys = ("status", "lufs", "track_gain", "track_peak", "album_lufs", "album_gain", "album_peak")
same = len(one) == len(sh) and all(k in sh and all(one[k][f] == sh[k][f] for f in keys) for k in one)
written = sum(r["status"] == "written" for r in one.values())
skipped = sum(r["status"] == "skipped" for r in sk.values())
print(f"library: {count} files in 20 album folders; medians of the runs, seconds")
print(f"  tavrel-tag --recursive --jobs 2          {tag:8.2f}  ({written} written)")
print(f"  FFmpeg ebur128 peak=true, one at a time  {ff1:8.2f}   tavrel-tag / FFmpeg = {tag / ff1:.2f}x")
print(f"  FFmpeg ebur128 peak=true, two at a time  {ff2:8.2f}   tavrel-tag / FFmpeg = {tag / ff2:.2f}x")
print(f"  tavrel-tag --skip-tagged (re-run)        {skip:8.2f}  ({skipped} skipped)")
print(f"  two shards under GNU parallel (--jobs 1) {shards:8.2f}  ({shards / tag:.2f}x one run); "
      f"union equals one run, album values included: {'yes' if same else 'NO'}")
PY
cp "$results/summary.txt" "$results/summary-$(date +%Y-%m-%d).txt"

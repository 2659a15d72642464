#!/usr/bin/env bash
# Normalised copies: tavrel-normalise beside FFmpeg, in one run. What it
# measures and how to read it: bench/export/README.md.
#
#   songs     the eight song lengths of bench/measure (150..330 s, 44.1 kHz
#             stereo, the same generator and seeds) as WAV (16-bit), FLAC
#             (16-bit) and MP3 (LAME -q:a 2), brought to TARGET/CEILING by
#               tavrel-normalise, --jobs 1 and --jobs CORES (its copies are
#                 measured again before they are named: verification included);
#               FFmpeg's loudnorm in two passes, linear mode (ffmpeg_copy.sh);
#               FFmpeg's volume filter given the gain tavrel-normalise chose;
#             each FFmpeg command once per file through xargs, -P 1 and -P CORES.
#             MP3 copies are MP3 on both sides: tavrel-normalise encodes with
#             libmp3lame at the source's bitrate (again when the encoded copy
#             missed its plan), FFmpeg with libmp3lame at the bitrate ffprobe
#             reads from the source. The format mp3-flac (on request) writes
#             the MP3 sources as FLAC instead (--format flac; FFmpeg 24-bit).
#   limiter   sources whose true peak holds the gain below the target: three
#             podcast-like files (-24 LUFS speech with clicks at -3 dBTP) to
#             -16 LUFS, and the WAV songs to -14 LUFS, by tavrel-normalise
#             --limit against loudnorm's single pass (dynamic mode); also
#             tavrel-normalise without --limit, to show where the ceiling holds
#             plain gain. Left out, with a line saying so, while
#             tavrel-normalise has no --limit.
#
# Every copy is measured by tavrel-measure --json, the same meter for all.
# Batch wall times are hyperfine means; an untimed run of tavrel-normalise
# before them reads the sources into the page cache and gives the gains for
# the volume filter. The copies measured are those of the last timed run.
#
# Inputs are generated once: the songs' WAV into bench/data (by the generator
# both benchmarks source from bench/lib/songs.sh, so they share them), the rest into
# bench/data/export, each with a stamp NAME.recipe saying what it was made of.
# The binaries of BUILD_DIR are copied at the start (waiting while they are
# missing), so a rebuild during the run does not mix two builds.
#
# Usage: bench/export/run.sh [BUILD_DIR]   (default: build; needs
#        tavrel-normalise and tavrel-measure)
# Needs: ffmpeg and ffprobe (with libmp3lame), hyperfine, xargs, flock, factor, python3
# (scripts/install-deps).
# Results: bench/results/export/ (hyperfine JSON, the JSON lines of every tool
# and of every copy's measurement, loudnorm's statistics), summary.txt and a
# dated copy of it.
#
# Environment:
#   TAVREL_EXPORT_ONLY="song-1 song-2 podcast-1"  only these inputs (names,
#                            globs, or the groups "songs" and "podcasts")
#   TAVREL_EXPORT_FORMATS="wav flac mp3"  the song formats (default these
#                            three; mp3-flac: the MP3 sources written as FLAC)
#   TAVREL_EXPORT_TARGET=-23 TAVREL_EXPORT_CEILING=-1  the songs' target and
#                            ceiling (defaults; every song reaches -23 by plain gain)
#   TAVREL_EXPORT_LRA=20     loudnorm's LRA target, above every source's range
#                            so that its linear mode is not refused
#   TAVREL_EXPORT_LIMIT=0    leave out the limiter part
#   TAVREL_EXPORT_JOBS=N     the parallel runs' width (default: the cores)
#   TAVREL_EXPORT_RUNS=N     hyperfine runs per command (default 2, no warmup)
#   TAVREL_EXPORT_WAIT=S     how long to wait for missing binaries (600)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
data="$root/bench/data"
own_data="$data/export"
results="$root/bench/results/export"
here="$root/bench/export"
python=/usr/bin/python3
copy_tool="$here/ffmpeg_copy.sh"
only=${TAVREL_EXPORT_ONLY:-}
formats=${TAVREL_EXPORT_FORMATS:-wav flac mp3}
target=${TAVREL_EXPORT_TARGET:--23}
ceiling=${TAVREL_EXPORT_CEILING:--1}
lra=${TAVREL_EXPORT_LRA:-20}
cores=${TAVREL_EXPORT_JOBS:-$(nproc)}
runs=${TAVREL_EXPORT_RUNS:-2}
podcast_target=-16 song_limit_target=-14 limit_ceiling=-1
for word in $formats; do
  case $word in
    wav | flac | mp3 | mp3-flac) ;;
    *) echo "TAVREL_EXPORT_FORMATS: no format \"$word\" (wav flac mp3 mp3-flac)"; exit 2 ;;
  esac
done
for need in ffmpeg ffprobe hyperfine xargs flock factor "$python"; do
  command -v "$need" >/dev/null || { echo "missing: $need (scripts/install-deps)"; exit 1; }
done
[[ $(ffmpeg -hide_banner -encoders 2>/dev/null) == *libmp3lame* ]] ||
  { echo "missing: an FFmpeg with libmp3lame"; exit 1; }
mkdir -p "$data" "$own_data" "$results"
exec 9>"$results/.lock"
if ! flock -n 9; then
  echo "another bench/export/run.sh is using $results: waiting for it"
  flock 9
fi
work="$(mktemp -d -t tavrel-export.XXXXXX)"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The build under test: wait while a binary is missing or was written in the
# last few seconds (a link in progress), then copy both; they link only
# system libraries.
bin="$work/bin"
mkdir -p "$bin"
fresh() { [ $(($(date +%s) - $(stat -c %Y "$1" 2>/dev/null || date +%s))) -lt 5 ]; }
waited=0
until [ -x "$build/tavrel-normalise" ] && [ -x "$build/tavrel-measure" ] &&
      ! fresh "$build/tavrel-normalise" && ! fresh "$build/tavrel-measure" &&
      "$build/tavrel-normalise" --version >/dev/null 2>&1 &&
      "$build/tavrel-measure" --version >/dev/null 2>&1; do
  if [ "$waited" -ge "${TAVREL_EXPORT_WAIT:-600}" ]; then
    echo "no usable tavrel-normalise and tavrel-measure in $build:" \
      "build them first (ninja -C $build tavrel-normalise tavrel-measure)"
    exit 1
  fi
  [ "$waited" -gt 0 ] || echo "waiting for $build/tavrel-normalise and tavrel-measure ..."
  sleep 5; waited=$((waited + 5))
done
cp "$build/tavrel-normalise" "$build/tavrel-measure" "$bin/"
normalise="$bin/tavrel-normalise"
measure="$bin/tavrel-measure"
has_limit=0
[[ $("$normalise" --help 2>&1) == *--limit* ]] && has_limit=1
started=$(date +%s)
rm -f "${results:?}"/*.json "$results"/*.jsonl "$results"/*.tsv "$results"/build.txt "$results"/summary.txt
rm -rf "${results:?}"/loudnorm-*
{
  echo "binaries: $build (tavrel-normalise $(stat -c %y "$build/tavrel-normalise" | cut -d. -f1))"
  echo "tavrel-normalise md5: $(md5sum <"$normalise" | cut -c1-12), $("$normalise" --version)"
  echo "head: $(git -C "$root" log -1 --format='%h %ci' 2>/dev/null || echo unknown)"
  echo "uncommitted in src/: $(git -C "$root" status --porcelain -- src 2>/dev/null | wc -l) files"
  echo "run started: $(date -d "@$started" '+%F %T %z')," \
    "load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
  ffmpeg -version | head -n 1
} > "$results/build.txt"
cat "$results/build.txt"
for setting in target ceiling lra cores runs podcast_target song_limit_target limit_ceiling has_limit; do
  printf '%s\t%s\n' "$setting" "${!setting}"
done > "$results/settings.tsv"

# selected NAME GROUP: whether TAVREL_EXPORT_ONLY (empty: everything) asks for it.
selected() {
  [ -n "$only" ] || return 0
  local word
  for word in $only; do
    # shellcheck disable=SC2053  # $word is a pattern on purpose
    if [[ $1 == $word || $2 == $word ]]; then return 0; fi
  done
  return 1
}

# The songs, their lengths and their generator are shared with bench/measure
# (generate writes into $data with the stamps both check), so a song made by
# either benchmark is the other's too.
# shellcheck source=bench/lib/songs.sh
source "$root/bench/lib/songs.sh"

# made FILE RECIPE: whether FILE exists with the stamp RECIPE.
made() { [ -f "$1" ] && [ "$(cat "$1.recipe" 2>/dev/null)" = "$2" ]; }
# derive SOURCE FILE RECIPE CODEC...: FILE encoded from SOURCE by FFmpeg, kept
# while its stamp matches.
derive() {
  local source=$1 file=$2 recipe=$3; shift 3
  made "$file" "$recipe" && return
  echo "encoding $(basename "$file") from $(basename "$source")"
  rm -f "$file.recipe"
  ffmpeg -nostdin -v error -y -i "$source" "$@" "$file"
  echo "$recipe" > "$file.recipe"
}
# next_prime N: the smallest prime at or above N.
next_prime() {
  local n=$1
  until [ "$(factor "$n" | wc -w)" = 2 ]; do n=$((n + 1)); done
  echo "$n"
}
# speech NAME RATE CHANNELS FRAMES SEED ENCODING VOICE_DB CLICK: a podcast-like
# file: band-limited pink noise cut into syllables (4.1 Hz), phrases and
# pauses, at VOICE_DB, under a click (a 900 Hz burst decaying in about 10 ms)
# every 7.3 s of amplitude CLICK (in the middle of a stereo file: 3 dB less on
# each side), which sets the true peak. Stereo has two voices, each louder on
# one side, the second swelling and fading slowly.
speech() {
  local name=$1 rate=$2 channels=$3 frames=$4 seed=$5 encoding=$6 voice=$7 click=$8
  local file="$own_data/$name.wav" recipe="v1 speech $2 $3 $4 $5 $6 $7 $8" graph codec
  made "$file" "$recipe" && return
  echo "generating $name.wav ($frames frames, $channels channels at $rate Hz)"
  local talk="highpass=f=120,lowpass=f=3800,tremolo=f=4.1:d=0.85,tremolo=f=0.31:d=0.9,tremolo=f=0.13:d=0.6"
  if [ "$channels" = 1 ]; then
    graph="anoisesrc=color=pink:sample_rate=$rate:amplitude=0.5:seed=$seed,$talk,volume=${voice}dB[v];"
  else
    graph="anoisesrc=color=pink:sample_rate=$rate:amplitude=0.5:seed=$seed,$talk,volume=${voice}dB[a];"
    graph+="anoisesrc=color=pink:sample_rate=$rate:amplitude=0.5:seed=$((seed + 1)),$talk,"
    graph+="tremolo=f=0.11:d=0.7,volume=${voice}dB[b];"
    graph+="[a][b]join=inputs=2:channel_layout=stereo,pan=stereo|c0=0.8*c0+0.45*c1|c1=0.45*c0+0.8*c1[v];"
  fi
  graph+="aevalsrc=exprs='$click*exp(-300*mod(t\,7.3))*sin(2*PI*900*t)':s=$rate"
  [ "$channels" = 1 ] || graph+=",aformat=channel_layouts=stereo"
  graph+="[k];[v][k]amix=inputs=2:normalize=0,atrim=end_sample=${frames}[out]"
  case $encoding in wav16) codec=pcm_s16le ;; wav24) codec=pcm_s24le ;; esac
  rm -f "$file.recipe"
  ffmpeg -nostdin -v error -y -filter_complex "$graph" -map "[out]" -c:a "$codec" "$file"
  echo "$recipe" > "$file.recipe"
}

# files.tsv: SET NAME FORMAT RATE CHANNELS FRAMES ENCODING PATH, one line per
# input of each set (songs-wav, songs-flac, songs-mp3, songs-mp3-flac,
# limit-podcasts, limit-songs). ENCODING is what both sides write.
: > "$results/files.tsv"
listed() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >> "$results/files.tsv"; }

echo
echo "== Inputs: the eight song lengths of bench/measure (random.Random(9) in 150..330 s, 44.1 kHz stereo)"
i=0
while read -r seconds frames; do
  i=$((i + 1))
  name=song-$i
  selected "$name" songs || continue
  printf '%s  %7.2f s  %9d frames\n' "$name" "$seconds" "$frames"
  generate "$name.wav" 44100 "$frames" "$(song_seed "$i")"
  wav="$data/$name.wav"
  for format in $formats; do
    case $format in
      wav) file=$wav encoding=wav16 ;;
      flac)
        file="$own_data/$name.flac" encoding=flac16
        derive "$wav" "$file" "v1 flac $frames" -c:a flac ;;
      mp3 | mp3-flac)
        file="$own_data/$name.mp3" encoding=mp3
        [ "$format" = mp3 ] || encoding=flac24
        derive "$wav" "$file" "v1 mp3 q2 $frames" -c:a libmp3lame -q:a 2 ;;
    esac
    listed "songs-$format" "$name" "$format" 44100 2 "$frames" "$encoding" "$file"
  done
  if [ "${TAVREL_EXPORT_LIMIT:-1}" != 0 ] && [ "$has_limit" = 1 ]; then
    listed limit-songs "$name" wav 44100 2 "$frames" wav16 "$wav"
  fi
done < <(song_lengths)

if [ "${TAVREL_EXPORT_LIMIT:-1}" != 0 ] && [ "$has_limit" = 1 ]; then
  echo
  echo "== Inputs for the limiter: podcast-like speech with clicks (prime frame counts)"
  # NAME RATE CHANNELS SECONDS SEED ENCODING VOICE_DB CLICK
  for entry in "podcast-1 48000 1 193.7 101 wav24 9 0.60" \
               "podcast-2 44100 2 251.3 103 wav16 8.5 0.88" \
               "podcast-3 48000 2 287.9 105 wav24 8 0.85"; do
    read -r name rate channels seconds seed encoding voice click <<<"$entry"
    selected "$name" podcasts || continue
    frames=$(next_prime "$("$python" -c "print(round($seconds * $rate))")")
    speech "$name" "$rate" "$channels" "$frames" "$seed" "$encoding" "$voice" "$click"
    listed limit-podcasts "$name" wav "$rate" "$channels" "$frames" "$encoding" "$own_data/$name.wav"
  done
fi

echo
echo "== The sources, measured by tavrel-measure"
cut -f8 "$results/files.tsv" | sort -u | tr '\n' '\0' |
  xargs -0 -r "$measure" --json > "$results/sources.jsonl" || echo "   !! some sources were not measured"
"$python" - "$results/sources.jsonl" <<'PY'
import json, os, sys
for line in open(sys.argv[1]):
    v = json.loads(line)
    if "error" in v:
        print(f"  {os.path.basename(v['path']):16} not measured: {v['error']}")
    else:
        print(f"  {os.path.basename(v['path']):16} {v['lufs']:7.2f} LUFS  {v['true_peak']:6.2f} dBTP"
              f"  LRA {v['loudness_range']:5.2f}")
PY

q() { printf '%q ' "$@"; }   # one shell word per argument, for hyperfine
# bench JSON COMMAND-NAME COMMAND ...: hyperfine, TAVREL_EXPORT_RUNS runs of
# each command, no warmup (the untimed run before it read the files); a
# failure is reported and the run goes on.
bench() {
  local json=$1 args=(); shift
  while [ $# -gt 0 ]; do args+=(--command-name "$1" "$2"); shift 2; done
  hyperfine --style basic --warmup 0 --runs "$runs" --export-json "$json" "${args[@]}" ||
    { echo "   !! hyperfine failed"; rm -f "$json"; }
}
# set_files SET: the inputs of SET into the arrays paths, and the NUL-separated
# ENCODING RATE FILE triples for ffmpeg_copy.sh into $work/SET.list.
set_files() {
  paths=()
  : > "$work/$1.list"
  local set name format rate channels frames encoding path
  while IFS=$'\t' read -r set name format rate channels frames encoding path; do
    [ "$set" = "$1" ] || continue
    paths+=("$path")
    printf '%s\0%s\0%s\0' "$encoding" "$rate" "$path" >> "$work/$1.list"
  done < "$results/files.tsv"
}
# written JSONL: how many lines of tavrel-normalise --json say "written":true.
written() { grep -c '"written":true' "$1" || true; }
# landed SET TOOL DIR: every copy in DIR measured by tavrel-measure, and
# loudnorm's statistics kept.
landed() {
  local copies=("$3"/*.wav "$3"/*.flac "$3"/*.mp3)
  local present=()
  for c in "${copies[@]}"; do [ -f "$c" ] && present+=("$c"); done
  if [ ${#present[@]} -gt 0 ]; then
    "$measure" --json "${present[@]}" > "$results/landed-$1-$2.jsonl" ||
      echo "   !! some $2 copies were not measured"
  fi
  if compgen -G "$3/*.loudnorm.json" >/dev/null; then
    mkdir -p "$results/loudnorm-$1-$2"
    cp "$3"/*.loudnorm.json "$results/loudnorm-$1-$2/"
  fi
}
# say TEXT...: a progress line with the load.
say() { echo "   $* (load $(cut -d' ' -f1 /proc/loadavg))"; }

for format in $formats; do
  set=songs-$format
  set_files "$set"
  [ ${#paths[@]} -gt 0 ] || continue
  echo
  echo "== Songs as ${format^^}: ${#paths[@]} files to $target LUFS, ceiling $ceiling dBTP"
  as=()
  [ "$format" != mp3-flac ] || as=(--format flac)
  ours=("$normalise" --target "$target" --ceiling "$ceiling" "${as[@]}" --json --force)
  mkdir -p "$work/ours" "$work/loudnorm" "$work/volume"
  say "untimed run of tavrel-normalise --jobs $cores"
  "${ours[@]}" --jobs "$cores" --output "$work/ours" "${paths[@]}" > "$results/ours-$set.jsonl" 2>/dev/null ||
    true
  n_written=$(written "$results/ours-$set.jsonl")
  commands=()
  if [ "$n_written" = "${#paths[@]}" ]; then
    commands+=("tavrel --jobs 1" "$(q "${ours[@]}" --jobs 1 --output "$work/ours" "${paths[@]}")"
               "tavrel --jobs $cores" "$(q "${ours[@]}" --jobs "$cores" --output "$work/ours" "${paths[@]}")")
  else
    reason=$(grep -o '"error":"[^"]*"' "$results/ours-$set.jsonl" | head -n 1 | cut -d'"' -f4)
    echo "   tavrel-normalise wrote $n_written of ${#paths[@]} copies (${reason:-see ours-$set.jsonl}):" \
      "left out of this format's timing"
  fi
  ln=(xargs -0 -a "$work/$set.list" -n 3)
  ln_args=("$copy_tool" linear "$work/loudnorm" "$target" "$ceiling" "$lra")
  commands+=("loudnorm -P 1" "$(q "${ln[@]}" -P 1 "${ln_args[@]}")"
             "loudnorm -P $cores" "$(q "${ln[@]}" -P "$cores" "${ln_args[@]}")")
  # The volume filter takes tavrel-normalise's gain for each file it wrote.
  "$python" - "$results/ours-$set.jsonl" "$work/$set.list" "$work/$set.volume" <<'PY'
import json, sys
gains = {}
for line in open(sys.argv[1]):
    v = json.loads(line)
    if v.get("written") and v.get("gain") is not None:
        gains[v["path"]] = v["gain"]
fields = open(sys.argv[2], "rb").read().split(b"\0")[:-1]
with open(sys.argv[3], "wb") as out:
    for encoding, rate, path in zip(fields[0::3], fields[1::3], fields[2::3]):
        if path.decode() in gains:
            out.write(b"\0".join([encoding, rate, repr(gains[path.decode()]).encode(), path]) + b"\0")
PY
  if [ -s "$work/$set.volume" ]; then
    vol=(xargs -0 -a "$work/$set.volume" -n 4)
    commands+=("volume -P 1" "$(q "${vol[@]}" -P 1 "$copy_tool" volume "$work/volume")"
               "volume -P $cores" "$(q "${vol[@]}" -P "$cores" "$copy_tool" volume "$work/volume")")
  else
    echo "   no gains from tavrel-normalise: the volume filter left out"
  fi
  say "timing $((${#commands[@]} / 2)) batches, $runs runs each"
  bench "$results/time-$set.json" "${commands[@]}"
  say "measuring every copy"
  landed "$set" tavrel "$work/ours"
  landed "$set" loudnorm "$work/loudnorm"
  landed "$set" volume "$work/volume"
  rm -rf "$work/ours" "$work/loudnorm" "$work/volume"
done

if [ "${TAVREL_EXPORT_LIMIT:-1}" = 0 ]; then
  echo
  echo "== Limiter: left out (TAVREL_EXPORT_LIMIT=0)"
elif [ "$has_limit" = 0 ]; then
  echo
  echo "== Limiter: SKIPPED: this tavrel-normalise has no --limit option yet ($("$normalise" --version))"
else
  for set in limit-podcasts limit-songs; do
    set_files "$set"
    [ ${#paths[@]} -gt 0 ] || continue
    t=$podcast_target
    [ "$set" = limit-podcasts ] || t=$song_limit_target
    echo
    echo "== Limiter, ${set#limit-}: ${#paths[@]} files to $t LUFS, ceiling $limit_ceiling dBTP"
    ours=("$normalise" --target "$t" --ceiling "$limit_ceiling" --json --force --jobs "$cores")
    mkdir -p "$work/plain" "$work/ours" "$work/loudnorm"
    say "untimed runs of tavrel-normalise without and with --limit"
    "${ours[@]}" --output "$work/plain" "${paths[@]}" > "$results/ours-$set-plain.jsonl" 2>/dev/null || true
    "${ours[@]}" --limit --output "$work/ours" "${paths[@]}" > "$results/ours-$set.jsonl" 2>/dev/null || true
    commands=()
    if [ "$(written "$results/ours-$set.jsonl")" = "${#paths[@]}" ]; then
      commands+=("tavrel --limit --jobs $cores"
                 "$(q "${ours[@]}" --limit --output "$work/ours" "${paths[@]}")")
    else
      echo "   tavrel-normalise --limit wrote $(written "$results/ours-$set.jsonl") of ${#paths[@]} copies:" \
        "left out of the timing (the copies it kept under temporary names are not measured)"
    fi
    commands+=("loudnorm dynamic -P $cores"
               "$(q xargs -0 -a "$work/$set.list" -n 3 -P "$cores" "$copy_tool" dynamic "$work/loudnorm" \
                 "$t" "$limit_ceiling" "$lra")")
    say "timing $((${#commands[@]} / 2)) batches, $runs runs each"
    bench "$results/time-$set.json" "${commands[@]}"
    say "measuring every copy"
    landed "$set" plain "$work/plain"
    landed "$set" tavrel "$work/ours"
    landed "$set" loudnorm "$work/loudnorm"
    rm -rf "$work/plain" "$work/ours" "$work/loudnorm"
  done
fi

echo
"$python" -B "$here/summary.py" "$results" | tee "$results/summary.txt"
cp "$results/summary.txt" "$results/summary-$(date -d "@$started" +%Y%m%d-%H%M%S).txt"

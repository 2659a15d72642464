#!/usr/bin/env bash
# Upload-and-measure through HTTP on loopback against tavrel-measure on the
# same file, the service's peak memory during that upload, and eight
# concurrent uploads against eight sequential ones.
#
# Usage: bench/upload/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
data="$root/bench/data"
work="$(mktemp -d)"
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$data"

# 240 s of stereo 44.1 kHz 16-bit programme-like material (pink noise under a
# moving tone), with a prime frame count.
big="$data/upload-240s-prime.wav"
if [ ! -f "$big" ]; then
  ffmpeg -nostdin -loglevel error -y \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.25:seed=7:sample_rate=44100" \
    -f lavfi -i "sine=frequency=220:sample_rate=44100" \
    -filter_complex "[0][1]amix=inputs=2:normalize=0,aformat=channel_layouts=stereo,atrim=end_sample=10584001" \
    -c:a pcm_s16le "$big"
fi
for i in 1 2 3 4 5 6 7 8; do
  f="$data/upload-set-$i.wav"
  [ -f "$f" ] || ffmpeg -nostdin -loglevel error -y \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.$((i + 1)):seed=$i:sample_rate=44100" \
    -af "aformat=channel_layouts=stereo,atrim=end_sample=$((1323000 + 7919 * i))" -c:a pcm_s16le "$f"
done

# start_service: the service under /usr/bin/time, its report in $work/server.time.
start_service() {
  rm -f "$work/out"
  /usr/bin/time -v -o "$work/server.time" "$build/tavrel-serve" --token-file "$work/token" >"$work/out" &
  server=$!
  for _ in $(seq 100); do grep -q "Serving on" "$work/out" 2>/dev/null && break; sleep 0.1; done
  url="$(sed -n 's/^Serving on //p' "$work/out")"
  cookie="tavrel_session=$(cat "$work/token")"
  export cookie url
}
# stop_service: SIGINT to the service itself (time passes it no signal).
stop_service() { pkill -INT -P "$server"; wait "$server" 2>/dev/null || true; }
upload() { curl -sS --fail-with-body -b "$cookie" -F "file=@$1" "$url/upload" >/dev/null; }
export -f upload

start_service
echo "== One 240 s stereo upload (prime length) against tavrel-measure"
hyperfine --shell=bash --warmup 1 --runs 3 --export-json "$work/one.json" \
  -n "tavrel-measure" "'$build/tavrel-measure' '$big'" \
  -n "upload over HTTP" "upload '$big'"

stop_service
server_rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/server.time")

echo "== Eight uploads: concurrent against sequential"
start_service
set8=("$data"/upload-set-*.wav)
hyperfine --shell=bash --runs 3 --export-json "$work/eight.json" \
  -n "8 sequential" "for f in ${set8[*]}; do upload \$f; done" \
  -n "8 concurrent" "for f in ${set8[*]}; do upload \$f & done; wait"

stop_service
measure_rss=$(/usr/bin/time -v "$build/tavrel-measure" "$big" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p')

python3 - "$work/one.json" "$work/eight.json" "$measure_rss" "$server_rss" <<'PY'
import json, sys
one = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
eight = {r["command"]: r for r in json.load(open(sys.argv[2]))["results"]}
m, u = one["tavrel-measure"]["median"], one["upload over HTTP"]["median"]
s, c = eight["8 sequential"]["median"], eight["8 concurrent"]["median"]
mr, sr = int(sys.argv[3]) / 1024, int(sys.argv[4]) / 1024
print(f"upload / tavrel-measure: {u:.2f} s / {m:.2f} s = {u / m:.2f}x (goal <= 1.15x)")
print(f"peak memory, one upload: service {sr:.0f} MiB, tavrel-measure {mr:.0f} MiB, difference {sr - mr:+.0f} MiB (goal <= +50 MB)")
print(f"8 uploads: sequential {s:.2f} s, concurrent {c:.2f} s, speed-up {s / c:.2f}x")
PY

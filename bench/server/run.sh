#!/usr/bin/env bash
# The local service's read routes against peers, in one run:
#  - /load-local-file on a 100 MB file (awkward length) through curl, against
#    `base64 -w0` of the same file (goal: within 1.5x);
#  - /opened-files under wrk (2 threads, 50 connections, 10 s), with
#    keep-alive, with a new connection per request, and refused (no cookie).
#
# Usage: bench/server/run.sh [BUILD_DIR]   (default: build; needs tavrel-serve)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
data="$root/bench/data"
work="$(mktemp -d)"
server=""
trap '[ -n "$server" ] && { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }; rm -rf "$work"' EXIT
mkdir -p "$data"

if [ ! -x "$build/tavrel-serve" ]; then
  echo "no $build/tavrel-serve: build it first (cmake --build $build --target tavrel-serve)" >&2
  exit 1
fi

# 100,000,007 bytes: not a multiple of 3, so the encoding ends in padding.
big="$data/server-load-100MB.bin"
[ -f "$big" ] || head -c 100000007 /dev/urandom >"$big"

# Twenty opened files with realistic names for /opened-files.
mkdir -p "$work/music"
opened=()
for i in $(seq -w 1 20); do
  f="$work/music/$i - Ünïcode Artist – Track \"$i\" (Remaster 2024).flac"
  : >"$f"
  opened+=("$f")
done

"$build/tavrel-serve" --token-file "$work/token" "${opened[@]}" >"$work/out" &
server=$!
for _ in $(seq 100); do grep -q "Serving on" "$work/out" 2>/dev/null && break; sleep 0.1; done
url="$(sed -n 's/^Serving on //p' "$work/out")"
cookie="tavrel_session=$(cat "$work/token")"
encoded_path="$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$big")"

echo "== Correctness: the answer's content equals base64 -w0 of the file"
curl -sS --fail -b "$cookie" "$url/load-local-file?path=$encoded_path" -o "$work/answer.json"
base64 -w0 "$big" >"$work/expected.b64"
python3 - "$work/answer.json" "$work/expected.b64" "$big" <<'PY'
import json, os, sys
answer = json.load(open(sys.argv[1]))
expected = open(sys.argv[2]).read()
assert answer["content"] == expected, "content differs from base64 -w0"
assert answer["size"] == os.path.getsize(sys.argv[3])
print("same content,", answer["size"], "bytes")
PY
rm -f "$work/answer.json" "$work/expected.b64"

echo "== /load-local-file on 100 MB against base64 -w0"
hyperfine --warmup 2 --runs 15 --export-json "$work/load.json" \
  -n "base64 -w0" "base64 -w0 '$big' >/dev/null" \
  -n "/load-local-file" "curl -sS --fail -b '$cookie' '$url/load-local-file?path=$encoded_path' -o /dev/null"

echo "== /opened-files (20 files) under wrk -t2 -c50 -d10s, keep-alive"
wrk -t2 -c50 -d10s -H "Cookie: $cookie" "$url/opened-files" | tee "$work/wrk-keep.txt"
echo "== the same, a new connection (and thread) per request"
wrk -t2 -c50 -d10s -H "Cookie: $cookie" -H "Connection: close" "$url/opened-files" | tee "$work/wrk-close.txt"
echo "== refused requests (no cookie: 403, connection ended) under the same load"
wrk -t2 -c50 -d10s "$url/opened-files" | tee "$work/wrk-refused.txt"

python3 - "$work/load.json" "$work/wrk-keep.txt" "$work/wrk-close.txt" "$work/wrk-refused.txt" <<'PY'
import json, re, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
b, l = r["base64 -w0"]["median"], r["/load-local-file"]["median"]
print(f"/load-local-file / base64 -w0: {l * 1000:.0f} ms / {b * 1000:.0f} ms = {l / b:.2f}x (goal <= 1.5x)")
def rate(path):
    m = re.search(r"Requests/sec:\s*([\d.]+)", open(path).read())
    return float(m.group(1)) if m else float("nan")
k, c, f = (rate(p) for p in sys.argv[2:5])
print(f"/opened-files: {k:.0f} req/s keep-alive, {c:.0f} req/s with a connection per request "
      f"({k / c:.1f}x), refusals {f:.0f} req/s")
PY

#!/usr/bin/env bash
# Soak and fault benchmark of the local service, in one run against one
# tavrel-serve under /usr/bin/time -v (its peak memory), with a TMPDIR of its
# own so that anything an upload leaves behind can be seen:
#
#   uploads  16 concurrent uploads of awkward files (13.3 s to 151.3 s, prime
#            frame counts, 44.1/48 kHz, mono/stereo, WAV/FLAC/MP3), each
#            answer against tavrel-measure --json on the same file (0.01 dB);
#            wall time and the service's peak RSS
#   idle     1,000 connections held open doing nothing, then 1,000 trickling
#            one header byte a second, while GET /opened-files is timed on a
#            connection of its own; how many the service closed, and when
#   fuzz     500 mutated raw requests (byte flips, truncation, duplicate and
#            huge headers, bad Content-Length, chunked garbage, wrong Host or
#            cookie, NULs, ...) from a fixed seed, one fresh connection each,
#            15 s time-out; outcomes by status class, resets, time-outs
#   tmpfs    a second service whose TMPDIR is a 5 MB tmpfs (or, where
#            mounting is refused, a folder under `ulimit -f 5120`): uploads of
#            1, 4, 8 and 20 MB, then 1 MB again; what is left in it
#   decoder  a 20-minute MP3 while FFmpeg decodes it: FFmpeg killed, FFmpeg
#            stopped (answer awaited up to TAVREL_SOAK_STALL_WAIT s), and a
#            client that goes away; the child and the upload folder must go.
#            Then a third service gets SIGINT mid-decode: what it leaves
#
# The service is asked after every part whether it still answers. Every wait
# is bounded; the services, any stopped FFmpeg, the mount and the temporary
# folder are cleaned up on exit and on Ctrl-C.
#
# Inputs are generated once into bench/data/soak (make_data.py, fixed seeds).
# The binaries of BUILD_DIR are copied at the start (waiting while they are
# missing), so a rebuild during the run does not mix two builds.
#
# Usage: bench/soak/run.sh [BUILD_DIR]   (default: build; run as root for the tmpfs)
# Results: bench/results/soak/ (one JSON per part, service logs and
# /usr/bin/time reports), summary.txt and a dated copy of it.
#
# Environment:
#   TAVREL_SOAK_ONLY=uploads,idle,fuzz,tmpfs,decoder   only these parts
#   TAVREL_SOAK_HOLD=S         how long the held connections are held (30)
#   TAVREL_SOAK_STALL_WAIT=S   how long to await the answer with FFmpeg stopped (90)
#   TAVREL_SOAK_FUZZ_SEED=N    the fuzz's seed (1770); TAVREL_SOAK_FUZZ_COUNT=N (500)
#   TAVREL_SOAK_WAIT=S         how long to wait for missing binaries (600)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
data="$root/bench/data/soak"
results="$root/bench/results/soak"
python=/usr/bin/python3
client=("$python" -B "$root/bench/soak/client.py")
all_parts="uploads idle fuzz tmpfs decoder"
only=${TAVREL_SOAK_ONLY:-$all_parts}
only=${only//,/ }
hold=${TAVREL_SOAK_HOLD:-30}
stall_wait=${TAVREL_SOAK_STALL_WAIT:-90}
fuzz_seed=${TAVREL_SOAK_FUZZ_SEED:-1770}
fuzz_count=${TAVREL_SOAK_FUZZ_COUNT:-500}
for word in $only; do
  case " $all_parts " in *" $word "*) ;; *) echo "TAVREL_SOAK_ONLY: no part \"$word\" (parts: $all_parts)"; exit 2 ;; esac
done
for need in ffmpeg flock pgrep mount umount /usr/bin/time "$python"; do
  command -v "$need" >/dev/null || { echo "missing: $need (scripts/install-deps)"; exit 1; }
done
"$python" -c "import numpy, scipy, soundfile" 2>/dev/null ||
  { echo "missing: python3-numpy python3-scipy python3-soundfile (scripts/install-deps)"; exit 1; }
mkdir -p "$data" "$results"
# The lock's descriptor is closed for everything started in the background,
# so that nothing outliving this script keeps holding it.
exec 9>"$results/.lock"
if ! flock -n 9; then
  echo "another bench/soak/run.sh is using $results: waiting for it"
  flock 9
fi
selected() { case " $only " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

work="$(mktemp -d)"
declare -A svc_pid=() svc_timer=() svc_port=()
mounted=""
client_pid=""

# Children of a service of ours that a part left stopped are continued, so
# that the service can end them and end itself.
continue_children() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null || true); do kill -CONT "$child" 2>/dev/null || true; done
}

# service_of LAUNCHER: the tavrel-serve under that /usr/bin/time (setsid
# only forks when it leads a process group), or nothing.
service_of() {
  local pid=$1
  for _ in 1 2 3; do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tavrel-serve ] && { echo "$pid"; return 0; }
    pid=$(pgrep -P "$pid" | head -1 || true)
    [ -n "$pid" ] || return 0
  done
  return 0
}

# stop_service NAME: SIGINT to the service itself (time passes it no
# signal), SIGKILL when it has not ended 15 s later. Notes how long it took.
stop_service() {
  local name=$1 timer=${svc_timer[$1]:-} pid waited=0
  [ -n "$timer" ] || return 0
  pid=${svc_pid[$name]:-$(service_of "$timer")}
  unset "svc_timer[$name]" "svc_pid[$name]"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    continue_children "$pid"
    kill -INT "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 150 ]; do sleep 0.1; waited=$((waited + 1)); done
    if kill -0 "$pid" 2>/dev/null; then
      echo "killed: still running 15 s after SIGINT" > "$results/stop-$name.txt"
      kill -KILL "$pid" 2>/dev/null || true
    else
      echo "stopped $((waited / 10)).$((waited % 10)) s after SIGINT" > "$results/stop-$name.txt"
    fi
  else
    echo "was no longer running when asked to stop" > "$results/stop-$name.txt"
  fi
  wait "$timer" 2>/dev/null || true
}

cleanup() {
  local name waited=0
  set +e   # every step is tried, whatever the one before it came to
  trap - INT TERM
  if [ -n "$client_pid" ] && kill -0 "$client_pid" 2>/dev/null; then
    kill -TERM "$client_pid" 2>/dev/null || true
    while kill -0 "$client_pid" 2>/dev/null && [ "$waited" -lt 50 ]; do sleep 0.1; waited=$((waited + 1)); done
    kill -KILL "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
  fi
  for name in "${!svc_timer[@]}"; do stop_service "$name"; done
  if [ -n "$mounted" ] && grep -qs " $mounted tmpfs " /proc/mounts; then
    umount "$mounted" 2>/dev/null || umount -l "$mounted" 2>/dev/null || echo "could not unmount $mounted"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "interrupted"; exit 130' INT
trap 'exit 143' TERM

# The build under test: wait while a binary is missing or was written in the
# last few seconds (a link in progress), then copy both with the page.
bin="$work/bin"
mkdir -p "$bin"
waited=0
until [ -x "$build/tavrel-serve" ] && [ -x "$build/tavrel-measure" ] && [ -f "$build/templates/index.html" ] &&
      [ $(($(date +%s) - $(stat -c %Y "$build/tavrel-serve" 2>/dev/null || date +%s))) -ge 5 ] &&
      [ $(($(date +%s) - $(stat -c %Y "$build/tavrel-measure" 2>/dev/null || date +%s))) -ge 5 ] &&
      "$build/tavrel-measure" --version >/dev/null 2>&1 && "$build/tavrel-serve" --help >/dev/null 2>&1; do
  if [ "$waited" -ge "${TAVREL_SOAK_WAIT:-600}" ]; then
    echo "no usable tavrel-serve and tavrel-measure in $build: build them first"; exit 1
  fi
  [ "$waited" -gt 0 ] || echo "waiting for $build/tavrel-serve and tavrel-measure ..."
  sleep 5; waited=$((waited + 5))
done
cp "$build/tavrel-serve" "$build/tavrel-measure" "$bin/"
cp -r "$build/templates" "$bin/"
started=$(date +%s)
rm -f "$results"/*.json "$results"/*.jsonl "$results"/*.tsv "$results"/*.log "$results"/time-*.txt \
  "$results"/stop-*.txt "$results"/rss-*.txt "$results"/tmpfs-*.txt
{
  echo "binaries: $build ($(stat -c %y "$build/tavrel-serve" | cut -d. -f1))"
  echo "tavrel-serve md5: $(md5sum <"$bin/tavrel-serve" | cut -c1-12), $("$bin/tavrel-measure" --version)"
  echo "head: $(git -C "$root" log -1 --format='%h %ci' 2>/dev/null || echo unknown)"
  echo "uncommitted in src/: $(git -C "$root" status --porcelain -- src 2>/dev/null | wc -l) files"
  echo "run started: $(date -d "@$started" '+%F %T %z'), load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
  echo "parts: $only"
} > "$results/build.txt"
cat "$results/build.txt"

echo
echo "== Inputs (bench/data/soak)"
"$python" -B "$root/bench/soak/make_data.py" "$data" > "$work/files.tsv"
declare -A input=()
while IFS=$'\t' read -r name path; do input[$name]=$path; done < "$work/files.tsv"
uploads=()
for i in $(seq -w 1 16); do uploads+=("${input[upload-$i]}"); done

# start_service NAME TMPDIR [FILE_SIZE_LIMIT_KB]: the service under
# /usr/bin/time -v with that TMPDIR (and that `ulimit -f`), in a session of
# its own so that a Ctrl-C reaches this script only, which then ends the
# client and the service in that order; its output in service-NAME.log, its
# time report in time-NAME.txt.
start_service() {
  local name=$1 tmp=$2 limit=${3:-} log="$results/service-$1.log" timer pid="" port="" i
  local cmd=("$bin/tavrel-serve" --token-file "$work/$name.token")
  if [ -n "$limit" ]; then
    # shellcheck disable=SC2016  # expanded by the inner shell
    cmd=(bash -c 'ulimit -f "$1"; shift; exec "$@"' limit-f "$limit" "${cmd[@]}")
  fi
  TMPDIR="$tmp" setsid /usr/bin/time -v -o "$results/time-$name.txt" "${cmd[@]}" >"$log" 2>&1 9>&- &
  timer=$!
  svc_timer[$name]=$timer
  for i in $(seq 100); do
    port=$(sed -n 's|^Serving on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$log")
    [ -z "$port" ] || break
    kill -0 "$timer" 2>/dev/null || break
    sleep 0.1
  done
  pid=$(service_of "$timer")
  if [ -z "$port" ] || [ -z "$pid" ]; then
    echo "the $name service did not start:"; cat "$log"
    exit 1
  fi
  svc_pid[$name]=$pid svc_port[$name]=$port
  echo "($name service: pid $pid, port $port, TMPDIR $tmp${limit:+, ulimit -f $limit})"
}

# ask NAME COMMAND ARGS...: the client against that service, waited for in
# the background so that a signal to this script is handled at once (the
# clean-up then ends the client).
ask() {
  local name=$1 command=$2 rc=0; shift 2
  "${client[@]}" "$command" --port "${svc_port[$name]}" --token-file "$work/$name.token" \
    --pid "${svc_pid[$name]}" "$@" 9>&- &
  client_pid=$!
  wait "$client_pid" || rc=$?
  client_pid=""
  return "$rc"
}

# check NAME PART: whether the service still runs and answers; one line of health.tsv.
check() {
  local name=$1 part=$2 pid=${svc_pid[$1]} up=no answers=no line
  if kill -0 "$pid" 2>/dev/null; then
    up=yes
    if line=$(ask "$name" health --timeout 10); then answers=yes; fi
    echo "after $part: $line"
  else
    echo "after $part: the $name service is NOT RUNNING (see $results/time-$name.txt)"
  fi
  printf '%s\t%s\t%s\t%s\n' "$part" "$name" "$up" "$answers" >> "$results/health.tsv"
}

peak_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

need_main=0
for part in uploads idle fuzz decoder; do selected "$part" && need_main=1; done
if [ "$need_main" = 1 ]; then
  mkdir -p "$work/tmp-main"
  start_service main "$work/tmp-main"
  check main start
fi

if selected uploads; then
  echo
  echo "== 1. 16 concurrent uploads against tavrel-measure --json on the same files"
  if ! "$bin/tavrel-measure" --json "${uploads[@]}" > "$results/measure.jsonl" 2> "$results/measure.err"; then
    echo "   !! tavrel-measure failed on some file: $(head -c 300 "$results/measure.err")"
  fi
  ask main uploads --ref "$results/measure.jsonl" --timeout 120 --out "$results/uploads.json" "${uploads[@]}"
  kib=$(peak_kib "${svc_pid[main]}")
  echo "$kib" > "$results/rss-uploads.txt"
  echo "service peak RSS so far (VmHWM): $((kib / 1024)) MiB"
  check main uploads
fi

if selected idle; then
  echo
  echo "== 2a. 1,000 idle connections for up to $hold s"
  ask main idle --variant idle --count 1000 --hold "$hold" --probe-every 1 --out "$results/idle-idle.json"
  check main idle
  echo
  echo "== 2b. 1,000 connections trickling one header byte a second for up to $hold s"
  ask main idle --variant trickle --count 1000 --hold "$hold" --probe-every 1 --out "$results/idle-trickle.json"
  check main trickle
fi

if selected fuzz; then
  echo
  echo "== 3. $fuzz_count mutated raw requests"
  ask main fuzz --count "$fuzz_count" --seed "$fuzz_seed" --deadline 15 --workers 32 \
    --tmpdir "$work/tmp-main" --out "$results/fuzz.json"
  check main fuzz
fi

if selected tmpfs; then
  echo
  small="$work/small-tmp"
  mkdir -p "$small"
  limit=""
  mounted=$small   # before mounting: an interrupt right after it still unmounts
  if mount -t tmpfs -o size=5m,mode=0700 tmpfs "$small" 2> "$work/mount.err"; then
    echo "tmpfs of 5 MiB" > "$results/tmpfs-mode.txt"
    echo "== 4. Uploads into a 5 MB tmpfs as TMPDIR"
  else
    mounted=""
    limit=5120
    echo "ulimit -f 5120 (mount refused: $(head -c 200 "$work/mount.err" | tr '\n' ' '))" > "$results/tmpfs-mode.txt"
    echo "== 4. Uploads with a 5 MB file-size limit (mount refused: $(head -c 200 "$work/mount.err"))"
  fi
  start_service small "$small" $limit
  ask small upload-files --timeout 120 --out "$results/tmpfs.json" \
    "${input[fill-1MB]}" "${input[fill-4MB]}" "${input[fill-8MB]}" "${input[fill-20MB]}" "${input[fill-1MB]}"
  sleep 0.5
  find "$small" -mindepth 1 -printf '%P (%s bytes)\n' > "$results/tmpfs-left.txt"
  if [ -s "$results/tmpfs-left.txt" ]; then
    echo "left in TMPDIR: $(paste -sd' ' "$results/tmpfs-left.txt")"
  else
    echo "left in TMPDIR: nothing"
  fi
  [ -z "$mounted" ] || echo "tmpfs use: $(df --output=used -k "$small" | tail -1 | tr -d ' ') KiB"
  check small tmpfs
  stop_service small
  if [ -n "$mounted" ]; then umount "$mounted" && mounted=""; fi
fi

if selected decoder; then
  echo
  echo "== 5. FFmpeg killed, stopped and abandoned mid-decode (20-minute MP3)"
  ask main decoder --tmpdir "$work/tmp-main" --timeout 120 --stall-wait "$stall_wait" --gone-wait 60 \
    --out "$results/decoder.json" "${input[long-20min]}"
  check main decoder
  echo "(d) the service stopped (SIGINT) mid-decode"
  mkdir -p "$work/tmp-stopping"
  start_service stopping "$work/tmp-stopping"
  ask stopping stop-mid-decode --tmpdir "$work/tmp-stopping" --timeout 120 --gone-wait 20 \
    --out "$results/stop-mid-decode.json" "${input[long-20min]}"
  stop_service stopping
fi

if [ "$need_main" = 1 ]; then
  find "$work/tmp-main" -mindepth 1 -printf '%P\n' > "$results/tmp-main-left.txt"
  stop_service main
fi

echo
"$python" -B "$root/bench/soak/summary.py" "$results" "$started" | tee "$results/summary.txt"
cp "$results/summary.txt" "$results/summary-$(date -d "@$started" +%Y%m%d-%H%M%S).txt"

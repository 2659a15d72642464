#!/usr/bin/env bash
# Builds the package from this build folder, unpacks it into a throw-away root
# and runs the installed programs from there.
set -euo pipefail
build=$1
work=$(mktemp -d)
server=""
cleanup() {
  [ -z "$server" ] || { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >/dev/null
deb=$(ls "$work"/cpack/tavrel_*_amd64.deb)
echo "package: $(basename "$deb")"
info=$(dpkg-deb -I "$deb")
grep -q "Depends:.*libwebkit2gtk-4.1-0" <<<"$info" || fail "Depends lacks WebKitGTK"
grep -q "Recommends: ffmpeg" <<<"$info" || fail "no Recommends: ffmpeg"

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/tavrel usr/bin/tavrel-measure usr/bin/tavrel-serve usr/bin/tavrel-normalise usr/bin/tavrel-tag \
         usr/share/tavrel/templates/index.html usr/share/applications/tavrel.desktop \
         usr/share/icons/hicolor/scalable/apps/tavrel.svg \
         usr/share/metainfo/io.github.tavrel.Tavrel.metainfo.xml \
         usr/share/man/man1/tavrel.1 usr/share/man/man1/tavrel-measure.1 usr/share/man/man1/tavrel-serve.1 \
         usr/share/man/man1/tavrel-normalise.1 usr/share/man/man1/tavrel-tag.1; do
  [ -e "$root/$f" ] || fail "missing $f"
done

desktop-file-validate "$root/usr/share/applications/tavrel.desktop"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/io.github.tavrel.Tavrel.metainfo.xml"

# The installed measuring tool measures a file.
ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=997:sample_rate=48000:duration=3" \
  -c:a pcm_s16le "$work/tone.wav"  # amplitude 1/8: -18.06 dBFS
line=$("$root/usr/bin/tavrel-measure" --json "$work/tone.wav")
echo "measured: $line"
python3 -c 'import json,sys; r=json.loads(sys.argv[1]); assert abs(r["lufs"]-(-21.07))<0.05 and abs(r["true_peak"]-(-18.06))<0.05, r' "$line" \
  || fail "unexpected measurement"

# The installed normaliser writes a copy that lands on its target.
mkdir "$work/copies"
"$root/usr/bin/tavrel-normalise" --target -16 --ceiling -1 --output "$work/copies" --json "$work/tone.wav" \
  >"$work/normalised" || fail "tavrel-normalise failed: $(cat "$work/normalised")"
line=$("$root/usr/bin/tavrel-measure" --json "$work/copies/tone.wav")
echo "copy measured: $line"
python3 -c 'import json,sys; r=json.loads(sys.argv[1]); assert abs(r["lufs"]-(-16))<0.05, r' "$line" \
  || fail "the copy missed its target"

# The installed tagger writes the track gain (-18 - -21.07 = 3.07 dB) into a FLAC copy of the tone.
ffmpeg -nostdin -loglevel error -i "$work/tone.wav" "$work/tagged.flac"
"$root/usr/bin/tavrel-tag" --json "$work/tagged.flac" >"$work/tagged" || fail "tavrel-tag failed: $(cat "$work/tagged")"
tags=$(ffprobe -v error -show_entries format_tags -of json "$work/tagged.flac")
grep -qi '"REPLAYGAIN_TRACK_GAIN": "3.0[67] dB"' <<<"$tags" || fail "no track gain in the tagged file: $tags"

# The installed service serves the installed page.
"$root/usr/bin/tavrel-serve" --token-file "$work/token" "$work/tone.wav" >"$work/out" 2>&1 &
server=$!
for _ in $(seq 300); do grep -q "^Serving on" "$work/out" && break; sleep 0.1; done
url=$(sed -n 's/^Serving on //p' "$work/out")
[ -n "$url" ] || fail "tavrel-serve did not start: $(cat "$work/out")"
cookie="tavrel_session=$(cat "$work/token")"
curl -sS --fail -b "$cookie" "$url/" | cmp -s - "$root/usr/share/tavrel/templates/index.html" \
  || fail "the page served is not the installed one"
opened=$(curl -sS --fail -b "$cookie" "$url/opened-files")
grep -q "tone.wav" <<<"$opened" || fail "opened files missing: $opened"
# ...and writes a normalised copy of an opened file.
mkdir "$work/exports"
exported=$(curl -sS --fail -b "$cookie" -H "Content-Type: application/json" --data-binary \
  "{\"path\": \"$work/tone.wav\", \"folder\": \"$work/exports\", \"target\": -23, \"ceiling\": -1}" "$url/export")
[ -f "$work/exports/tone.wav" ] || fail "the service wrote no copy: $exported"
echo "1 passed, 0 failed"

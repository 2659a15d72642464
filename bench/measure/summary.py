#!/usr/bin/python3
"""Prints the tables of one bench/measure/run.sh run from its result files:
time and peak memory per file with their ratios, the song spread, the 240 s
files, and how the values of tavrel-measure, SciPy and FFmpeg agree.

Usage: summary.py RESULTS_DIR   (bench/results/measure)
"""
import json
import math
import os
import re
import statistics
import sys

results = sys.argv[1]
LONG = "long"  # the group measured by one run under /usr/bin/time, not hyperfine


def path(name):
    return os.path.join(results, name)


def hyperfine_means(name):
    """{command name: mean seconds} of one hyperfine JSON, {} when missing."""
    if not os.path.exists(path(name)):
        return {}
    with open(path(name)) as f:
        return {r["command"]: r["mean"] for r in json.load(f)["results"]}


def wall_seconds(text):
    """'1:02:03' or '2:03.45' from /usr/bin/time -v, in seconds."""
    seconds = 0.0
    for part in text.strip().split(":"):
        seconds = seconds * 60 + float(part)
    return seconds


def time_log(name):
    """Peak RSS (KiB), wall (s) and exit status of one /usr/bin/time -v log, or None."""
    if not os.path.exists(path(name)):
        return None
    fields = {}
    with open(path(name)) as f:
        for line in f:
            key, _, value = line.strip().rpartition(": ")
            fields[key] = value
    try:
        return {"rss": int(fields["Maximum resident set size (kbytes)"]),
                "wall": wall_seconds(fields["Elapsed (wall clock) time (h:mm:ss or m:ss)"]),
                "status": int(fields.get("Exit status", "0"))}
    except (KeyError, ValueError):
        return None


def json_values(name):
    """(LUFS, dBTP) from the first line of tavrel-measure --json or scipy_measure.py."""
    try:
        with open(path(name)) as f:
            value = json.loads(f.readline())
        return value.get("lufs"), value.get("true_peak")
    except (OSError, ValueError):
        return None, None


def ffmpeg_values(name):
    """(LUFS, dBTP) from the summary that FFmpeg's ebur128 filter prints at the end."""
    lufs = peak = None
    try:
        with open(path(name), errors="replace") as f:
            text = f.read()
    except OSError:
        return None, None
    summary = text[text.rfind("Summary:"):]
    if m := re.search(r"^\s+I:\s+(\S+) LUFS", summary, re.M):
        lufs = float(m.group(1))
    if m := re.search(r"^\s+Peak:\s+(\S+) dBFS", summary, re.M):
        peak = float(m.group(1))
    return lufs, peak


def largest_prime(n):
    largest, p = 1, 2
    while p * p <= n:
        while n % p == 0:
            largest, n = p, n // p
        p += 1 if p == 2 else 2
    return max(largest, n) if n > 1 else largest


def table(rows, header):
    widths = [max(len(str(x)) for x in column) for column in zip(header, *rows)]
    for row in [header] + rows:
        print("  ".join(str(x).rjust(w) if i else str(x).ljust(w) for i, (x, w) in enumerate(zip(row, widths))))


def number(x, form="{:.2f}"):
    return "-" if x is None or (isinstance(x, float) and not math.isfinite(x)) else form.format(x)


def small(x):
    return f"{x:.3f}" if x >= 0.001 else f"{x:.1e}"


def files_count(n):
    return f"{n} file" if n == 1 else f"{n} files"


def ratio(a, b):
    return a / b if a is not None and b else None


if os.path.exists(path("build.txt")):
    with open(path("build.txt")) as f:
        print("tavrel-measure under test: " + "; ".join(line.strip() for line in f if line.strip()))
    print()

files = []
if os.path.exists(path("files.tsv")):
    with open(path("files.tsv")) as f:
        for line in f:
            name, group, rate, channels, wav = line.rstrip("\n").split("\t")
            try:
                with open(wav + ".frames") as stamp:
                    frames = int(stamp.read())
            except (OSError, ValueError):
                continue
            files.append({"name": name, "group": group, "rate": int(rate), "channels": int(channels),
                          "frames": frames})

for f in files:
    name = f["name"]
    multi = hyperfine_means(f"time-{name}.json") | hyperfine_means(f"time-{name}-scipy.json")
    single = hyperfine_means(f"time1-{name}.json")
    logs = {t: time_log(f"rss-{name}-{t}.log") for t in ("tavrel", "ffmpeg", "scipy")}
    f["logs"] = logs
    f["failed"] = [t for t, log in logs.items() if log and log["status"] != 0]
    if f["group"] == LONG:  # one timed run each
        multi = {t: log["wall"] for t, log in logs.items() if log and log["status"] == 0}
    f["time"] = multi
    f["tavrel/ffmpeg"] = ratio(multi.get("tavrel"), multi.get("ffmpeg"))
    f["tavrel/ffmpeg 1 core"] = ratio(single.get("tavrel"), single.get("ffmpeg"))
    f["scipy/tavrel"] = ratio(multi.get("scipy"), multi.get("tavrel"))
    f["block"] = f["frames"] * f["channels"] * 4

if files:
    print("Lengths: largest prime factor of the frame count and of the 48 kHz length floor(frames * 48000 / rate)")
    rows = []
    for f in files:
        at48 = f["frames"] * 48000 // f["rate"]
        rows.append([f["name"], f["rate"], f["channels"], f"{f['frames'] / f['rate']:.1f}", f["frames"],
                     largest_prime(f["frames"]), at48 if f["rate"] != 48000 else "-",
                     largest_prime(at48) if f["rate"] != 48000 else "-"])
    table(rows, ["file", "rate", "ch", "s", "frames", "its largest prime", "48 kHz length", "its largest prime"])

    print("\nTime: mean wall seconds (hyperfine; * one run under /usr/bin/time). tavrel/ffmpeg below 1: tavrel"
          " faster;\n1 core: both pinned with taskset -c 0. Peak memory: maximum RSS; block = frames x channels x 4"
          " bytes.")
    rows = []
    for f in files:
        t, logs = f["time"], f["logs"]
        mark = "*" if f["group"] == LONG else ""
        mib = {k: logs[k]["rss"] / 1024 if logs[k] else None for k in logs}
        rows.append([f["name"] + (" (failed: " + ", ".join(f["failed"]) + ")" if f["failed"] else ""),
                     f["frames"], f["channels"],
                     number(t.get("tavrel")) + mark, number(t.get("ffmpeg")) + mark,
                     number(f["tavrel/ffmpeg"]), number(f["tavrel/ffmpeg 1 core"]),
                     number(f["scipy/tavrel"], "{:.1f}"),
                     number(mib["tavrel"], "{:.0f}"),
                     number(ratio(logs["tavrel"] and logs["tavrel"]["rss"] * 1024, f["block"])),
                     number(mib["ffmpeg"], "{:.0f}"), number(mib["scipy"], "{:.0f}")])
    table(rows, ["file", "frames", "ch", "tavrel s", "ffmpeg s", "tavrel/ffmpeg", "same, 1 core", "scipy/tavrel",
                 "tavrel MiB", "RSS/block", "ffmpeg MiB", "scipy MiB"])


def spread(label, chosen, key, summary):
    pairs = [(f[key], f["name"]) for f in chosen if f[key] is not None]
    if not pairs:
        return
    worst = max(pairs)
    line = f"  {label}: worst {worst[0]:.2f} ({worst[1]})"
    if summary:
        line = f"  {label}: median {statistics.median(p for p, _ in pairs):.2f}, worst {worst[0]:.2f} ({worst[1]})"
    print(line + ("" if len(pairs) == len(chosen) else f"  [{len(pairs)} of {len(chosen)} files]"))


for title, group, median in [("The song spread (8 lengths in 150..330 s)", "song", True),
                             ("The 240 s files", "240s", False),
                             ("The 48 kHz 24-bit masters", "48k", False),
                             ("The compressed songs (MP3, M4A, Ogg Vorbis)", "compressed", True)]:
    chosen = [f for f in files if f["group"] == group]
    if chosen:
        print(f"\n{title}: tavrel/ffmpeg, {files_count(len(chosen))}")
        spread("both programs free", chosen, "tavrel/ffmpeg", median)
        spread("both pinned to one core", chosen, "tavrel/ffmpeg 1 core", median)
        spread("tavrel RSS/block", [dict(f, rb=ratio(f["logs"]["tavrel"] and f["logs"]["tavrel"]["rss"] * 1024,
                                              f["block"])) for f in chosen], "rb", median)

if files:
    print("\nValues: integrated loudness (LUFS) and true peak (dBTP); FFmpeg prints one decimal")
    rows, delta_scipy, delta_ffmpeg = [], [], []
    for f in files:
        name = f["name"]
        tavrel = json_values(f"values-{name}-tavrel.json")
        scipy = json_values(f"values-{name}-scipy.json")
        ffmpeg = ffmpeg_values(f"values-{name}-ffmpeg.txt")
        rows.append([name] + [number(x, "{:.3f}") for x in (tavrel[0], scipy[0])] + [number(ffmpeg[0], "{:.1f}")]
                    + [number(x, "{:.3f}") for x in (tavrel[1], scipy[1])] + [number(ffmpeg[1], "{:.1f}")])
        for peer, deltas in ((scipy, delta_scipy), (ffmpeg, delta_ffmpeg)):
            if None not in tavrel and None not in peer:
                deltas.append((abs(tavrel[0] - peer[0]), abs(tavrel[1] - peer[1]), name))
    table(rows, ["file", "tavrel LUFS", "scipy LUFS", "ffmpeg LUFS", "tavrel dBTP", "scipy dBTP", "ffmpeg dBTP"])
    for peer, deltas in (("SciPy", delta_scipy), ("FFmpeg", delta_ffmpeg)):
        if deltas:
            lufs, peak = max(deltas), max(deltas, key=lambda d: d[1])
            print(f"  tavrel against {peer} over {files_count(len(deltas))}: max |ΔLUFS| {small(lufs[0])} ({lufs[2]}),"
                  f" max |ΔdBTP| {small(peak[1])} ({peak[2]})")

m = hyperfine_means("time-batch.json")
if m and "tavrel batch" in m and "ffmpeg one by one" in m:
    print(f"\nThe eight songs as a batch: tavrel --json --jobs 2 {m['tavrel batch']:.2f} s, FFmpeg one by one "
          f"{m['ffmpeg one by one']:.2f} s, ratio {m['tavrel batch'] / m['ffmpeg one by one']:.2f}")

m = hyperfine_means("time-jobs.json")
if m:
    print(f"\n8 files of 30 s (prime lengths): --jobs 1 {m['jobs 1']:.2f} s, --jobs 2 {m['jobs 2']:.2f} s, "
          f"speed-up {m['jobs 1'] / m['jobs 2']:.2f}x")

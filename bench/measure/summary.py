#!/usr/bin/python3
"""Prints the ratios of one bench/measure/run.sh run from its result files."""
import json
import os
import sys

results = sys.argv[1]


def means(name):
    path = os.path.join(results, name)
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return {r["command"]: r["mean"] for r in json.load(f)["results"]}


def table(rows, header):
    widths = [max(len(str(x)) for x in column) for column in zip(header, *rows)]
    for row in [header] + rows:
        print("  ".join(str(x).rjust(w) if i else str(x).ljust(w) for i, (x, w) in enumerate(zip(row, widths))))


print("Summary: mean wall time in seconds; ratio = peer time / tavrel time (above 1: tavrel faster)")
rows = []
for f in ["prime-44k", "smooth-44k", "prime-48k"]:
    m = means(f"time-{f}.json")
    if not m:
        continue
    t = m["tavrel"]
    row = [f + ".wav", f"{t:.2f}", f"{m['ffmpeg']:.2f}", f"{m['ffmpeg'] / t:.2f}x"]
    row += [f"{m['scipy']:.2f}", f"{m['scipy'] / t:.2f}x"] if "scipy" in m else ["-", "-"]
    rows.append(row)
table(rows, ["file", "tavrel", "ffmpeg", "ffmpeg/tavrel", "scipy", "scipy/tavrel"])

m = means("time-jobs.json")
if m:
    print(f"\n8 files of 30 s (prime lengths): --jobs 1 {m['jobs 1']:.2f} s, --jobs 2 {m['jobs 2']:.2f} s, "
          f"speed-up {m['jobs 1'] / m['jobs 2']:.2f}x")


def memory(name):
    path = os.path.join(results, name)
    if not os.path.exists(path):
        return None
    rows = {}
    with open(path) as f:
        for line in f:
            tool, rss, wall = line.split()
            rows[tool] = (int(rss), wall)
    return rows


for title, name in [("Peak memory, prime-44k.wav (240 s)", "memory.txt"),
                    ("60-minute file (158,760,013 frames)", "hour.txt")]:
    rows = memory(name)
    if not rows:
        continue
    t = rows["tavrel"][0]
    print(f"\n{title}: peak RSS MiB, wall time; ratio = peer RSS / tavrel RSS")
    table([[tool, rss, wall, f"{rss / t:.2f}x"] for tool, (rss, wall) in rows.items()],
          ["tool", "MiB", "wall", "ratio"])

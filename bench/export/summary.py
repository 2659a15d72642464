#!/usr/bin/python3
"""Prints the tables of one bench/export/run.sh run from its result files: the
batch times with their ratios to loudnorm's two passes, where each tool's
copies landed around the target, and the limiter's true-peak overshoot
against loudnorm's dynamic mode.

Usage: summary.py RESULTS_DIR   (bench/results/export)
"""
import json
import math
import os
import statistics
import sys

results = sys.argv[1]
PEAK_SLACK = 0.01  # dB over the ceiling still counted as at it (the copies' own check)


def path(name):
    return os.path.join(results, name)


def stem(file_path):
    return os.path.splitext(os.path.basename(file_path))[0]


def json_lines(name):
    """The objects of one JSON-lines file, [] when missing."""
    if not os.path.exists(path(name)):
        return []
    with open(path(name)) as f:
        return [json.loads(line) for line in f if line.strip()]


def by_stem(name):
    """{stem: object} of one JSON-lines file of tavrel-measure or tavrel-normalise."""
    return {stem(v["path"]): v for v in json_lines(name)}


def loudnorm_modes(folder):
    """{stem: normalization_type} from the statistics loudnorm printed."""
    modes = {}
    if not os.path.isdir(path(folder)):
        return modes
    for name in os.listdir(path(folder)):
        try:
            with open(os.path.join(path(folder), name)) as f:
                modes[name.removesuffix(".loudnorm.json")] = json.load(f).get("normalization_type")
        except (OSError, ValueError):
            modes[name.removesuffix(".loudnorm.json")] = None
    return modes


def hyperfine_means(name):
    """{command name: (mean, standard deviation) in seconds} of one hyperfine JSON."""
    if not os.path.exists(path(name)):
        return {}
    with open(path(name)) as f:
        return {r["command"]: (r["mean"], r.get("stddev")) for r in json.load(f)["results"]}


def table(rows, header):
    widths = [max(len(str(x)) for x in column) for column in zip(header, *rows)]
    for row in [header] + rows:
        cells = (str(x).rjust(w) if i else str(x).ljust(w) for i, (x, w) in enumerate(zip(row, widths)))
        print("  ".join(cells))


def number(x, form="{:.2f}"):
    return "-" if x is None or (isinstance(x, float) and not math.isfinite(x)) else form.format(x)


def signed(x):
    return number(x, "{:+.3f}")


def ratio(a, b):
    return a / b if a is not None and b else None


def value(measured, key):
    """A value of tavrel-measure's JSON, None where the copy was not measured."""
    return None if measured is None or "error" in measured else measured.get(key)


settings = {}
if os.path.exists(path("settings.tsv")):
    with open(path("settings.tsv")) as f:
        settings = dict(line.rstrip("\n").split("\t", 1) for line in f if "\t" in line)
target = float(settings.get("target", "nan"))
ceiling = float(settings.get("ceiling", "nan"))
cores = settings.get("cores", "?")

if os.path.exists(path("build.txt")):
    with open(path("build.txt")) as f:
        print("tavrel-normalise under test: " + "; ".join(line.strip() for line in f if line.strip()))
print(f"Songs to {number(target, '{:g}')} LUFS, ceiling {number(ceiling, '{:g}')} dBTP; loudnorm LRA"
      f" {settings.get('lra', '?')}; parallel width {cores}; {settings.get('runs', '?')} hyperfine run(s)"
      " per batch.")

files = {}  # set -> [(name, format, rate, channels, frames, encoding, path)]
if os.path.exists(path("files.tsv")):
    with open(path("files.tsv")) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            files.setdefault(fields[0], []).append(fields[1:])
sources = {v["path"]: v for v in json_lines("sources.jsonl")}

if sources:
    print("\nSources (tavrel-measure)")
    rows, seen = [], set()
    for members in files.values():
        for name, fmt, rate, channels, frames, encoding, source in members:
            if source in seen:
                continue
            seen.add(source)
            v = sources.get(source)
            rows.append([os.path.basename(source), rate, channels, f"{int(frames) / int(rate):.1f}",
                         number(value(v, "lufs")), number(value(v, "true_peak")),
                         number(value(v, "loudness_range"))])
    table(rows, ["file", "rate", "ch", "s", "LUFS", "dBTP", "LRA"])

song_sets = [s for s in ("songs-wav", "songs-flac", "songs-mp3", "songs-mp3-flac") if s in files]

if song_sets:
    print(f"\nTime for the batch: hyperfine mean wall seconds. tavrel's time includes measuring every copy"
          f" again;\nloudnorm is two FFmpeg passes per file, volume one. -P {cores}: that many files at once"
          f" (xargs);\n--jobs {cores}: tavrel-normalise's own. Ratio below 1: tavrel faster."
          " Goal: tavrel/loudnorm <= 1.0.")
    rows = []
    for s in song_sets:
        m = hyperfine_means(f"time-{s}.json")
        mean = {k: v[0] for k, v in m.items()}
        t1, tn = mean.get("tavrel --jobs 1"), mean.get(f"tavrel --jobs {cores}")
        l1, ln = mean.get("loudnorm -P 1"), mean.get(f"loudnorm -P {cores}")
        rows.append([s.removeprefix("songs-").upper(), len(files[s]), number(t1), number(tn), number(l1),
                     number(ln), number(mean.get("volume -P 1")), number(mean.get(f"volume -P {cores}")),
                     number(ratio(t1, l1)), number(ratio(tn, ln)), number(ratio(t1, ln))])
    table(rows, ["format", "files", "tavrel 1", f"tavrel {cores}", "loudnorm 1", f"loudnorm {cores}",
                 "volume 1", f"volume {cores}", "tavrel/loudnorm 1", f"same, {cores}",
                 f"tavrel 1/loudnorm {cores}"])
    for s in song_sets:
        fmt = s.removeprefix("songs-").upper()
        m = {k: v[0] for k, v in hyperfine_means(f"time-{s}.json").items()}
        if not m:
            print(f"  {fmt}: no times (hyperfine failed or was not run)")
        elif not any(k.startswith("tavrel") for k in m):
            print(f"  {fmt}: tavrel-normalise was not timed: it did not write every copy (see below)")
        else:
            parts = []
            for jobs in ("1", cores):
                r = ratio(m.get(f"tavrel --jobs {jobs}"), m.get(f"loudnorm -P {jobs}"))
                if r is not None:
                    parts.append(f"{jobs} at a time {r:.2f}x ({'met' if r <= 1.0 else 'NOT met'})")
            print(f"  {fmt}: goal tavrel/loudnorm <= 1.0x: " + ", ".join(parts))

    print("\nWhere the copies landed: Δ = the copy's integrated loudness (tavrel-measure --json)"
          f" - the target;\nthe true peak is the highest channel's; over: copies above the ceiling"
          f" + {PEAK_SLACK} dB."
          "\nvolume: FFmpeg's volume filter given tavrel-normalise's gain (its last, for a copy encoded"
          " twice).")
    if "songs-mp3" in song_sets:
        print("MP3: every copy is MP3, libmp3lame at the source's bitrate; loudnorm and volume encode once,"
              " tavrel\nagain when its first encode missed the plan. MP3 copies are measured decoded by"
              " FFmpeg.")
    if "songs-mp3-flac" in song_sets:
        print("MP3-FLAC: the MP3 sources written as FLAC (tavrel --format flac, FFmpeg 24-bit FLAC).")
    rows, notes = [], []
    for s in song_sets:
        fmt = s.removeprefix("songs-").upper()
        n = len(files[s])
        for tool in ("tavrel", "loudnorm", "volume"):
            landed = by_stem(f"landed-{s}-{tool}.jsonl")
            deltas = [value(v, "lufs") - target for v in landed.values() if value(v, "lufs") is not None]
            peaks = [value(v, "true_peak") for v in landed.values() if value(v, "true_peak") is not None]
            if not deltas:
                rows.append([fmt, tool, f"0 of {n}", "-", "-", "-", "-", "-", "-"])
                continue
            rows.append([fmt, tool, f"{len(deltas)} of {n}", signed(statistics.mean(deltas)),
                         number(statistics.pstdev(deltas), "{:.3f}"), number(max(map(abs, deltas)), "{:.3f}"),
                         number(max(deltas) - min(deltas), "{:.3f}"), number(max(peaks)),
                         sum(p > ceiling + PEAK_SLACK for p in peaks)])
        modes = loudnorm_modes(f"loudnorm-{s}-loudnorm")
        if modes:
            counts = {m: list(modes.values()).count(m) for m in set(modes.values())}
            listed = ", ".join(f"{m} {c}" for m, c in sorted(counts.items(), key=str))
            notes.append(f"  {fmt}: loudnorm's mode: {listed}")
        ours = by_stem(f"ours-{s}.jsonl")
        failed = [v for v in ours.values() if not v.get("written")]
        if failed:
            notes.append(f"  {fmt}: tavrel-normalise wrote {len(ours) - len(failed)} of {len(ours)}: "
                         f"{failed[0].get('error', 'missed its plan')}")
        encoders = sorted({n.removeprefix("encoded again with ") for v in ours.values()
                           for n in v.get("notes", []) if n.startswith("encoded again with ")})
        if encoders:
            twice = sorted(k for k, v in ours.items()
                           if any("it was encoded again with a gain" in n for n in v.get("notes", [])))
            notes.append(f"  {fmt}: tavrel encoded with {', '.join(encoders)}; encoded a second time (the"
                         f" first copy missed its plan or the ceiling): {len(twice)} of {len(ours)}"
                         + (f" ({', '.join(twice)})" if twice else ""))
        held = [k for k, v in ours.items() if v.get("ceiling_limited")]
        if held:
            notes.append(f"  {fmt}: the ceiling held tavrel's gain for {', '.join(held)}"
                         " (planned below the target)")
    table(rows, ["format", "tool", "copies", "mean Δ", "SD Δ", "worst |Δ|", "range", "worst dBTP", "over"])
    for note in notes:
        print(note)

    for s in song_sets:
        fmt = s.removeprefix("songs-").upper()
        landed = {tool: by_stem(f"landed-{s}-{tool}.jsonl") for tool in ("tavrel", "loudnorm", "volume")}
        ours = by_stem(f"ours-{s}.jsonl")
        modes = loudnorm_modes(f"loudnorm-{s}-loudnorm")
        print(f"\n{fmt} copies, per file: Δ (LU) and true peak (dBTP); 'own' is tavrel-normalise's own"
              " measurement of its copy minus tavrel-measure's")
        rows = []
        for name, *_ in files[s]:
            lufs = {t: value(landed[t].get(name), "lufs") for t in landed}
            peak = {t: value(landed[t].get(name), "true_peak") for t in landed}
            after = (ours.get(name) or {}).get("after") or {}
            own = None
            if after.get("lufs") is not None and lufs["tavrel"] is not None:
                own = after["lufs"] - lufs["tavrel"]
            rows.append([name] + [signed(lufs[t] - target if lufs[t] is not None else None) for t in landed]
                        + [number(peak[t]) for t in landed]
                        + [number((ours.get(name) or {}).get("gain"), "{:+.3f}"),
                           number(own, "{:.1e}"), modes.get(name) or "-"])
        table(rows, ["file", "tavrel Δ", "loudnorm Δ", "volume Δ", "tavrel dBTP", "loudnorm dBTP",
                     "volume dBTP", "gain dB", "own", "loudnorm mode"])

print()
if settings.get("has_limit") == "0":
    print("Limiter: SKIPPED: the tavrel-normalise under test has no --limit option.")
limit_sets = [s for s in ("limit-podcasts", "limit-songs") if s in files]
limit_ceiling = float(settings.get("limit_ceiling", "nan"))
worst = {}
for s in limit_sets:
    t = float(settings["podcast_target"] if s == "limit-podcasts" else settings["song_limit_target"])
    print(f"Limiter, {s.removeprefix('limit-')}: to {t:g} LUFS, ceiling {limit_ceiling:g} dBTP. plain: tavrel"
          " without --limit (the ceiling holds its gain);\ntavrel: --limit; loudnorm: one pass, dynamic."
          " Δ = landed - target; over = highest channel's true peak - ceiling;\nreduction, passes: the"
          " limiter's largest gain reduction and its passes, as tavrel-normalise reports them.")
    landed = {tool: by_stem(f"landed-{s}-{tool}.jsonl") for tool in ("plain", "tavrel", "loudnorm")}
    ours = by_stem(f"ours-{s}.jsonl")
    rows = []
    for name, fmt, rate, channels, frames, encoding, source in files[s]:
        v = sources.get(source)
        row = [name, f"{rate} {channels}ch", number(value(v, "lufs")), number(value(v, "true_peak"))]
        for tool in landed:
            lufs, peak = value(landed[tool].get(name), "lufs"), value(landed[tool].get(name), "true_peak")
            row += [signed(lufs - t if lufs is not None else None)]
            if tool != "plain":
                over = peak - limit_ceiling if peak is not None else None
                row += [number(peak, "{:.3f}"), signed(over)]
                if tool == "tavrel":  # what tavrel-normalise says its limiter did
                    limiter = (ours.get(name) or {}).get("limiter") or {}
                    row += [number(limiter.get("largest_reduction")), limiter.get("passes", "-")]
                if over is not None:
                    worst.setdefault(tool, []).append((over, abs(lufs - t), name))
        if not (ours.get(name) or {}).get("written", True):
            row[0] += " (not written: " + (ours[name].get("error") or "missed its plan") + ")"
        rows.append(row)
    table(rows, ["file", "source", "LUFS", "dBTP", "plain Δ", "tavrel Δ", "tavrel dBTP", "tavrel over",
                 "reduction dB", "passes", "loudnorm Δ", "loudnorm dBTP", "loudnorm over"])
    m = {k: v[0] for k, v in hyperfine_means(f"time-{s}.json").items()}
    ours_time = m.get(f"tavrel --limit --jobs {cores}")
    theirs = m.get(f"loudnorm dynamic -P {cores}")
    print(f"  time for the batch: tavrel --limit --jobs {cores} {number(ours_time)} s, loudnorm dynamic"
          f" -P {cores} {number(theirs)} s, ratio {number(ratio(ours_time, theirs))}\n")
for tool, items in worst.items():
    over, miss, name = max(items)
    above = sum(o > PEAK_SLACK for o, _, _ in items)
    print(f"Limiter, {tool}: worst overshoot {over:+.3f} dB ({name}); {above} of {len(items)} copies over the"
          f" ceiling + {PEAK_SLACK} dB; worst |Δ| {max(i[1] for i in items):.3f} LU;"
          f" {sum(i[1] <= 0.1 for i in items)} within 0.1 LU")

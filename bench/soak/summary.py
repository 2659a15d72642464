#!/usr/bin/python3
"""The summary block of bench/soak/run.sh, from the files of its results folder.

Usage: summary.py RESULTS_DIR STARTED_EPOCH
"""
import json
import os
import re
import sys
import time


def load(results, name):
    try:
        with open(os.path.join(results, name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def text(results, name):
    try:
        with open(os.path.join(results, name)) as f:
            return f.read().strip()
    except OSError:
        return None


def time_report(results, name):
    """Peak RSS (KiB), exit status and terminating signal from /usr/bin/time -v."""
    report = text(results, f"time-{name}.txt")
    if report is None:
        return None
    out = {}
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", report)
    out["rss"] = int(m.group(1)) if m else None
    m = re.search(r"Exit status: (\d+)", report)
    out["exit"] = int(m.group(1)) if m else None
    m = re.search(r"Command terminated by signal (\d+)", report)
    out["signal"] = int(m.group(1)) if m else None
    return out


def ms(seconds):
    return "-" if seconds is None else f"{seconds * 1000:.1f} ms"


def s(seconds, places=1):
    return "-" if seconds is None else f"{seconds:.{places}f} s"


def main():
    results, started = sys.argv[1], int(sys.argv[2])
    lines = []
    say = lines.append
    held, left, faults = [], [], []

    say(f"Soak summary, run of {time.strftime('%Y-%m-%d %H:%M:%S %z', time.localtime(started))}, "
        f"{(time.time() - started) / 60:.1f} min")
    build = text(results, "build.txt")
    if build:
        for line in build.splitlines():
            if line.startswith(("tavrel-serve md5", "head", "uncommitted", "run started")):
                say("  " + line)

    main_time = time_report(results, "main")
    upload_peak = text(results, "rss-uploads.txt")
    if main_time:
        peak = f"{main_time['rss'] / 1024:.0f} MiB" if main_time["rss"] else "?"
        extra = f" ({int(upload_peak) / 1024:.0f} MiB after the 16 uploads)" if upload_peak else ""
        say(f"service peak memory: {peak}{extra}")

    up = load(results, "uploads.json")
    if up:
        say(f"uploads: {up['matched']}/{up['count']} answers equal to tavrel-measure within 0.01 dB, "
            f"16 at once in {up['wall']:.2f} s")
        worst_l = max((f.get("d_lufs") or 0 for f in up["files"]), default=0)
        worst_tp = max((f.get("d_true_peak") or 0 for f in up["files"]), default=0)
        say(f"  largest differences: {worst_l:.4f} LU, {worst_tp:.4f} dB true peak")
        for f in up["files"]:
            if not f["matched"]:
                faults.append(f"upload of {f['file']}: {f.get('status') or f['kind']} "
                              f"{f.get('message', '')[:100]} (service {f.get('lufs')}/{f.get('true_peak')}, "
                              f"measure {f.get('ref_lufs')}/{f.get('ref_true_peak')})")

    for variant, label in (("idle", "1,000 idle"), ("trickle", "1,000 trickling")):
        r = load(results, f"idle-{variant}.json")
        if not r:
            continue
        closed = r["closed"]
        groups = r.get("closed_groups") or []
        when = ("(" + ", ".join(f"{n} at {lo:.1f}-{hi:.1f} s" for n, lo, hi in groups[:4])
                + (", ..." if len(groups) > 4 else "") + ")") if closed else ""
        say(f"{label} connections: normal request median {ms(r['latency_median'])}, max {ms(r['latency_max'])} "
            f"({r['probes_ok']}/{r['probes']} answered); service closed {closed} of {r['opened']} {when}; "
            f"still open after {r['held']:.0f} s: {r['still_open']}; threads up to {r['threads_max']}")
        if r["still_open"]:
            held.append(f"{r['still_open']} {variant} connections held open for {r['held']:.0f} s (the whole hold)")
        if r["probes_ok"] < r["probes"]:
            faults.append(f"{variant}: {r['probes'] - r['probes_ok']} of {r['probes']} normal requests failed: "
                          f"{r['probe_failures'][:3]}")
        if r["threads_after"] and r["threads_before"] and r["threads_after"] > r["threads_before"] + 4:
            left.append(f"{variant}: {r['threads_after']} service threads 3 s after the clients left "
                        f"({r['threads_before']} before)")

    fz = load(results, "fuzz.json")
    if fz:
        o = fz["outcomes"]
        order = ["2xx", "3xx", "4xx", "5xx", "closed", "reset", "timeout", "garbage", "refused", "error"]
        say(f"fuzz ({fz['count']} requests, seed {fz['seed']}): " + ", ".join(f"{k} {o[k]}" for k in order if k in o)
            + f"; alive and answering after: {'yes' if fz['healthy_after'] else 'NO'}")
        if fz.get("slowest"):
            n = fz["slowest"][0]
            say(f"  slowest: case {n['index']} [{n['base']}; {'; '.join(n['ops'])}]: {n['outcome']}")
        if fz.get("spent"):
            say("  time to the outcome (median / max): " + ", ".join(
                f"{k} {v[0]:.2f} / {v[1]:.2f} s" for k, v in fz["spent"].items()))
        if o.get("timeout"):
            held.append(f"fuzz: {o['timeout']} requests held without an answer for 15 s")
        for n in fz["notable"]:
            if n["why"]:
                faults.append(f"fuzz case {n['index']} [{n['base']}; {'; '.join(n['ops'])}]: {n['outcome']} "
                              f"({', '.join(n['why'])})")
        if fz["left"]:
            left.append(f"fuzz: upload folders in TMPDIR: {fz['left'][:5]}")

    tm = load(results, "tmpfs.json")
    if tm:
        mode = text(results, "tmpfs-mode.txt") or "?"
        parts = []
        for u in tm["uploads"]:
            status = u["status"] if u["kind"] == "answer" else u["kind"]
            parts.append(f"{u['bytes'] / 1048576:.0f} MB {status}")
        say(f"small TMPDIR ({mode}): " + ", ".join(parts))
        for u in tm["uploads"]:
            if u["status"] != 200:
                say(f"  {u['file']}: {u['message'][:150]}")
        rest = text(results, "tmpfs-left.txt")
        if rest:
            left.append(f"small TMPDIR after its uploads: {rest.splitlines()[:5]}")
        say(f"  left in it afterwards: {'nothing' if not rest else rest.splitlines()[:5]}")
        small_time = time_report(results, "small")
        if small_time and small_time["rss"]:
            say(f"  that service's peak memory: {small_time['rss'] / 1024:.0f} MiB")

    dc = load(results, "decoder.json")
    if dc:
        k = dc.get("killed", {})
        if k.get("caught") and k.get("answered"):
            say(f"FFmpeg killed: answered {k.get('status') or k.get('kind')} {s(k.get('after_kill'), 2)} after the kill: "
                f"{(k.get('message') or '')[:120]}")
        elif k.get("caught"):
            say("FFmpeg killed: NO ANSWER within 60 s")
            held.append("upload with FFmpeg killed: no answer within 60 s")
        else:
            say("FFmpeg killed: FFmpeg not caught mid-decode")
        st = dc.get("stopped", {})
        if st.get("caught") and st.get("held"):
            say(f"FFmpeg stopped: HELD, no answer in {s(st.get('held_seconds'), 0)}; after killing it: "
                f"{st.get('status') or st.get('kind')} in {s(st.get('after_kill'), 2)}")
            held.append(f"upload with FFmpeg stopped: held {s(st.get('held_seconds'), 0)} (the wait's limit)")
        elif st.get("caught"):
            say(f"FFmpeg stopped: answered {st.get('status') or st.get('kind')} {s(st.get('after_stop'))} after the stop: "
                f"{(st.get('message') or '')[:120]} (the stopped FFmpeg: {st.get('ffmpeg_after_answer', '?')})")
            if st.get("after_stop", 0) > 30:
                held.append(f"upload with FFmpeg stopped: held {s(st.get('after_stop'))} until its answer")
        else:
            say("FFmpeg stopped: FFmpeg not caught mid-decode")
        d = dc.get("disconnected", {})
        if d.get("caught"):
            say(f"client gone mid-decode: FFmpeg child gone after {s(d.get('ffmpeg_gone_after'), 2)}, "
                f"upload folder gone after {s(d.get('folder_gone_after'), 2)}")
            if d.get("ffmpeg_gone_after") is None:
                left.append("FFmpeg still running 60 s after its client went away")
            if d.get("folder_gone_after") is None:
                left.append("upload folder still in TMPDIR 60 s after its client went away")
        else:
            say("client gone mid-decode: FFmpeg not caught mid-decode")
        for key in ("killed", "stopped", "disconnected"):
            r = dc.get(key, {})
            if r.get("left") or r.get("ffmpeg_left"):
                left.append(f"after FFmpeg {key}: folders {r.get('left')}, FFmpeg children {r.get('ffmpeg_left')}")

    sm = load(results, "stop-mid-decode.json")
    if sm and sm.get("caught"):
        ended = sm.get("ended_after")
        say(f"service stopped (SIGINT) mid-decode: "
            + (f"ended after {ended:.2f} s" if ended is not None else "STILL RUNNING 20 s later")
            + f"; the upload got {sm.get('answer')}; FFmpeg {'left running' if sm.get('ffmpeg_left') else 'gone'}; "
            f"left in its TMPDIR: {sm.get('left') or 'nothing'}")
        if sm.get("left"):
            left.append(f"service stopped mid-decode: its TMPDIR keeps {sm['left'][:4]}")
        if sm.get("ffmpeg_left"):
            left.append("service stopped mid-decode: its FFmpeg child outlived it")
        if ended is None:
            held.append("service still running 20 s after SIGINT with a decode in progress")

    main_left = text(results, "tmp-main-left.txt")
    if main_left:
        left.append(f"main service TMPDIR at the end: {main_left.splitlines()[:5]}")

    say("held: nothing" if not held else "held:")
    for h in held:
        say(f"  - {h}")
    say("left behind: nothing" if not left else "left behind:")
    for item in left:
        say(f"  - {item}")

    health = text(results, "health.tsv") or ""
    down = [line.split("\t") for line in health.splitlines() if line.split("\t")[2:] != ["yes", "yes"]]
    checks = len(health.splitlines())
    stops = []
    for name in ("main", "small"):
        t = time_report(results, name)
        stop = text(results, f"stop-{name}.txt")
        if t is None:
            continue
        how = f"exit status {t['exit']}" if t["signal"] is None else f"ended by signal {t['signal']}"
        stops.append(f"{name}: {stop or '?'}, {how}")
        if t["signal"] is not None or (t["exit"] or 0) != 0 or (stop and not stop.startswith("stopped")):
            faults.append(f"{name} service at the end: {stop}, {how}")
    if down:
        say(f"service up throughout: NO ({'; '.join(f'{d[1]} after {d[0]}: running {d[2]}, answering {d[3]}' for d in down)})")
    else:
        say(f"service up throughout: yes ({checks} checks, each answered)")
    for line in stops:
        say(f"  {line}")
    # The console: measuring failures (expected where a part caused them) and
    # failures that escaped a route or a connection (faults).
    measuring = escaped = 0
    for name in ("main", "small"):
        for line in (text(results, f"service-{name}.log") or "").splitlines():
            measuring += line.startswith("Error calculating LUFS")
            escaped += line.startswith("HTTP server error")
    say(f"service console: {measuring} measuring failures reported, {escaped} 'HTTP server error' lines")
    if escaped:
        faults.append(f"{escaped} 'HTTP server error' lines on the console (service-*.log)")
    if faults:
        say("faults:")
        for f in faults[:20]:
            say(f"  - {f}")
        if len(faults) > 20:
            say(f"  ... {len(faults) - 20} more")
    print("\n".join(lines))


if __name__ == "__main__":
    main()

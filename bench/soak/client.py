#!/usr/bin/python3
"""Raw-socket client of the soak benchmark (bench/soak/run.sh).

Every wait here is bounded: connections carry deadlines, threads are daemons
joined with time-outs, and a stopped FFmpeg is always continued or killed on
the way out. Each subcommand prints its figures and writes them as JSON (--out)
for the summary.

  health                    one GET /opened-files; exit status 0 on a 200
  uploads --ref R FILE...   concurrent uploads, values against tavrel-measure --json (R)
  idle --variant V          held connections (idle: nothing sent; trickle: one
                            header byte a second) while normal requests are timed
  fuzz                      mutated raw requests, one fresh connection each
  upload-files FILE...      sequential uploads: status and message of each
  decoder FILE              FFmpeg killed, stopped, and a client gone, mid-decode
  stop-mid-decode FILE      SIGINT to the service (--pid) while FFmpeg decodes

Common options: --port N --token-file PATH [--out JSON] [--pid SERVICE_PID]
[--tmpdir SERVICE_TMPDIR].
"""
import argparse
import json
import os
import random
import re
import resource
import selectors
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

HOST = "127.0.0.1"
BOUNDARY = b"----tavrel-soak-7MA4YWxkTrZu0gW"


# ---------------------------------------------------------------------------
# HTTP over a raw socket

class Answer:
    """What one exchange came to.

    kind: answer (a status line came back), closed (the service closed without
    a byte), reset (ECONNRESET before any answer), timeout (nothing within the
    deadline), garbage (bytes that are no HTTP status line), refused (no
    connection), error (anything else).
    """

    def __init__(self, kind, elapsed, status=None, head=b"", body=b"", detail="", sent_all=True):
        self.kind, self.elapsed, self.status = kind, elapsed, status
        self.head, self.body, self.detail, self.sent_all = head, body, detail, sent_all

    def error_message(self):
        try:
            value = json.loads(self.body.decode("utf-8", "replace"))
            if isinstance(value, dict) and "error" in value:
                return str(value["error"])
            return json.dumps(value)
        except ValueError:
            return self.body.decode("utf-8", "replace").strip()[:300]

    def describe(self):
        if self.kind == "answer":
            return f"{self.status} in {self.elapsed:.2f} s"
        return f"{self.kind} after {self.elapsed:.2f} s" + (f" ({self.detail})" if self.detail else "")


def connect(port, timeout):
    sock = socket.create_connection((HOST, port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def send_pieces(sock, pieces, deadline):
    """Sends bytes and ("file", path) pieces; ("pause", s) waits. Returns an
    error text, or "" when all went."""
    for piece in pieces:
        if isinstance(piece, tuple) and piece[0] == "pause":
            time.sleep(max(0.0, min(piece[1], deadline - time.monotonic())))
            continue
        chunks = file_chunks(piece[1]) if isinstance(piece, tuple) else [piece]
        for chunk in chunks:
            view = memoryview(chunk)
            while view:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return "timeout while sending"
                sock.settimeout(remaining)
                try:
                    n = sock.send(view)
                except socket.timeout:
                    return "timeout while sending"
                except (BrokenPipeError, ConnectionResetError) as e:
                    return f"send: {e.strerror or e}"
                except OSError as e:
                    return f"send: {e.strerror or e}"
                view = view[n:]
    return ""


def file_chunks(path, size=1 << 18):
    with open(path, "rb") as f:
        while True:
            chunk = f.read(size)
            if not chunk:
                return
            yield chunk


def read_answer(sock, deadline, started, sent_all=True, send_error=""):
    buf = b""
    head_end = -1
    want = None
    outcome = None
    interim = []
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            outcome = "timeout"
            break
        sock.settimeout(remaining)
        try:
            chunk = sock.recv(1 << 16)
        except socket.timeout:
            outcome = "timeout"
            break
        except ConnectionResetError:
            outcome = "reset"
            break
        except OSError as e:
            outcome = f"error: {e.strerror or e}"
            break
        if not chunk:
            break
        buf += chunk
        if head_end < 0:
            head_end = buf.find(b"\r\n\r\n")
            # An interim answer (100 Continue) is passed over for the final one.
            while head_end >= 0 and re.match(rb"HTTP/1\.[01] 1\d\d", buf):
                interim.append(buf[:12].decode("latin-1"))
                buf = buf[head_end + 4:]
                head_end = buf.find(b"\r\n\r\n")
            if head_end >= 0:
                m = re.search(rb"\r\ncontent-length:\s*(\d+)", buf[:head_end + 2], re.I)
                want = head_end + 4 + int(m.group(1)) if m else None
        if want is not None and len(buf) >= want:
            break
        if len(buf) > 8 << 20:
            break
    elapsed = time.monotonic() - started
    m = re.match(rb"HTTP/1\.[01] (\d{3})", buf)
    if m:
        head = buf[:head_end] if head_end >= 0 else buf
        body = buf[head_end + 4:] if head_end >= 0 else b""
        return Answer("answer", elapsed, int(m.group(1)), head, body,
                      detail=outcome or "", sent_all=sent_all)
    if interim and not buf:
        outcome = outcome or "closed"
        return Answer("closed" if outcome == "closed" else outcome.split(":")[0], elapsed,
                      detail=f"after {interim[0].strip()}", sent_all=sent_all)
    if buf:
        return Answer("garbage", elapsed, head=buf[:200], detail=outcome or "", sent_all=sent_all)
    if outcome is None:
        return Answer("closed", elapsed, detail=send_error, sent_all=sent_all)
    if outcome == "timeout":
        return Answer("timeout", elapsed, detail=send_error, sent_all=sent_all)
    if outcome == "reset":
        return Answer("reset", elapsed, detail=send_error, sent_all=sent_all)
    return Answer("error", elapsed, detail=outcome, sent_all=sent_all)


def exchange(port, pieces, timeout):
    """One request on a fresh connection, all of it within `timeout` seconds."""
    started = time.monotonic()
    deadline = started + timeout
    try:
        sock = connect(port, min(timeout, 10))
    except ConnectionRefusedError:
        return Answer("refused", time.monotonic() - started)
    except socket.timeout:
        return Answer("timeout", time.monotonic() - started, detail="connect")
    except OSError as e:
        return Answer("error", time.monotonic() - started, detail=f"connect: {e.strerror or e}")
    try:
        error = send_pieces(sock, pieces, deadline)
        return read_answer(sock, deadline, started, sent_all=not error, send_error=error)
    finally:
        sock.close()


class Service:
    def __init__(self, port, token):
        self.port, self.token = port, token
        self.host = f"{HOST}:{port}"
        self.cookie = f"tavrel_session={token}"

    def get(self, path, timeout=10):
        head = (f"GET {path} HTTP/1.1\r\nHost: {self.host}\r\nCookie: {self.cookie}\r\n"
                "Connection: close\r\n\r\n").encode()
        return exchange(self.port, [head], timeout)

    def upload_pieces(self, path, name=None):
        name = name or os.path.basename(path)
        pre = (b"--" + BOUNDARY + b"\r\n"
               + f'Content-Disposition: form-data; name="file"; filename="{name}"\r\n'.encode()
               + b"Content-Type: application/octet-stream\r\n\r\n")
        post = b"\r\n--" + BOUNDARY + b"--\r\n"
        length = len(pre) + os.path.getsize(path) + len(post)
        head = (f"POST /upload HTTP/1.1\r\nHost: {self.host}\r\nCookie: {self.cookie}\r\n"
                f"Content-Type: multipart/form-data; boundary={BOUNDARY.decode()}\r\n"
                f"Content-Length: {length}\r\nConnection: close\r\n\r\n").encode()
        return [head, pre, ("file", path), post]

    def upload(self, path, timeout):
        return exchange(self.port, self.upload_pieces(path), timeout)


# ---------------------------------------------------------------------------
# The service process

def proc_status(pid):
    """Threads, VmRSS and VmHWM (KiB) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            text = f.read()
    except OSError:
        return None
    out = {}
    for key in ("Threads", "VmRSS", "VmHWM"):
        m = re.search(rf"^{key}:\s*(\d+)", text, re.M)
        out[key] = int(m.group(1)) if m else None
    return out


def alive(pid):
    return pid is not None and proc_status(pid) is not None


def identity(pid):
    """(pid, start time) of a live process, which stays its own even when it
    is re-parented; None when it is gone or a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    if fields[0] in ("Z", "X"):
        return None
    return (pid, int(fields[19]))


def signal_identity(ident, sig):
    """Signals that very process, if it still exists."""
    if ident is None or identity(ident[0]) != ident:
        return False
    try:
        os.kill(ident[0], sig)
        return True
    except ProcessLookupError:
        return False


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def ffmpeg_children(service_pid):
    try:
        r = subprocess.run(["pgrep", "-P", str(service_pid), "ffmpeg"],
                           capture_output=True, text=True, timeout=5)
    except subprocess.TimeoutExpired:
        return []
    return [int(x) for x in r.stdout.split()]


def upload_folders(tmpdir):
    if not tmpdir:
        return []
    try:
        return sorted(n for n in os.listdir(tmpdir) if n.startswith("tavrel-upload-"))
    except OSError:
        return []


def leftovers(tmpdir):
    """Everything under tmpdir, as paths relative to it."""
    found = []
    if not tmpdir:
        return found
    for here, dirs, files in os.walk(tmpdir):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(here, name), tmpdir))
    return sorted(found)


def raise_open_files(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = want if hard == resource.RLIM_INFINITY else min(want, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def clusters(values, gap=0.5):
    """Sorted values in runs no wider apart than `gap`: [(count, low, high)]."""
    runs = []
    for v in sorted(values):
        if runs and v - runs[-1][2] <= gap:
            runs[-1] = (runs[-1][0] + 1, runs[-1][1], v)
        else:
            runs.append((1, v, v))
    return runs


def median(values):
    return statistics.median(values) if values else float("nan")


def write_json(path, value):
    if path:
        with open(path, "w") as f:
            json.dump(value, f, indent=1)


# ---------------------------------------------------------------------------
# health

def cmd_health(args, service):
    a = service.get("/opened-files", timeout=args.timeout)
    ok = a.kind == "answer" and a.status == 200
    print(f"{'answers' if ok else 'NOT ANSWERING'}: GET /opened-files {a.describe()}")
    write_json(args.out, {"ok": ok, "kind": a.kind, "status": a.status, "seconds": a.elapsed})
    return 0 if ok else 1


# ---------------------------------------------------------------------------
# uploads

def cmd_uploads(args, service):
    reference = {}
    with open(args.ref) as f:
        for line in f:
            if line.strip():
                entry = json.loads(line)
                reference[os.path.realpath(entry["path"])] = entry
    files = args.files
    results = [None] * len(files)
    barrier = threading.Barrier(len(files) + 1)

    def run(i, path):
        try:
            barrier.wait(timeout=30)
        except threading.BrokenBarrierError:
            pass
        results[i] = service.upload(path, args.timeout)

    threads = [threading.Thread(target=run, args=(i, p), daemon=True) for i, p in enumerate(files)]
    for t in threads:
        t.start()
    barrier.wait(timeout=30)
    started = time.monotonic()
    for t in threads:
        t.join(timeout=max(0.0, started + args.timeout + 15 - time.monotonic()))
    wall = time.monotonic() - started

    rows = []
    matched = 0
    print(f"{'file':<16} {'size':>8}  {'service LUFS/dBTP':>17}  {'measure LUFS/dBTP':>17}  "
          f"{'|dL|':>6} {'|dTP|':>6}  {'time':>6}")
    for path, a in zip(files, results):
        ref = reference.get(os.path.realpath(path))
        row = {"file": os.path.basename(path), "bytes": os.path.getsize(path)}
        if a is None:
            a = Answer("timeout", wall, detail="thread still running")
        row.update(kind=a.kind, status=a.status, seconds=round(a.elapsed, 3))
        ok = False
        text = ""
        if a.kind == "answer" and a.status == 200:
            value = json.loads(a.body.decode())
            row.update(lufs=value.get("lufs"), true_peak=value.get("true_peak"))
            if ref is None:
                text = "no tavrel-measure value"
            else:
                dl = abs(value["lufs"] - ref["lufs"])
                if value["true_peak"] is None or ref["true_peak"] is None:
                    dtp = 0.0 if value["true_peak"] == ref["true_peak"] else float("inf")
                else:
                    dtp = abs(value["true_peak"] - ref["true_peak"])
                ok = dl <= 0.01 + 1e-9 and dtp <= 0.01 + 1e-9
                row.update(ref_lufs=ref["lufs"], ref_true_peak=ref["true_peak"], d_lufs=dl, d_true_peak=dtp)
                text = (f"{value['lufs']:7.2f} {fmt(value['true_peak']):>7}  "
                        f"{ref['lufs']:9.4f} {fmt(ref['true_peak'], 4):>7}  {dl:6.4f} {dtp:6.4f}")
        else:
            row["message"] = a.error_message() if a.kind == "answer" else a.detail
            text = f"{a.describe()}: {row['message'][:80]}"
        row["matched"] = ok
        matched += ok
        rows.append(row)
        mark = "" if ok else "   <-- MISMATCH" if row.get("d_lufs") is not None else "   <-- FAILED"
        print(f"{row['file']:<16} {row['bytes'] / 1e6:6.1f}MB  {text}  {a.elapsed:5.1f}s{mark}")
    print(f"matched {matched}/{len(files)} within 0.01 dB; wall time {wall:.2f} s for "
          f"{len(files)} concurrent uploads")
    write_json(args.out, {"files": rows, "matched": matched, "count": len(files), "wall": wall})
    return 0


def fmt(value, places=2):
    return "null" if value is None else f"{value:.{places}f}"


# ---------------------------------------------------------------------------
# idle connections

def cmd_idle(args, service):
    limit = raise_open_files(args.count + 512)
    if limit < args.count + 64:
        print(f"open-file limit {limit}: holding {limit - 64} connections instead of {args.count}")
        args.count = limit - 64
    pid = args.pid
    base = proc_status(pid) if pid else None

    probes = []       # (seconds into the hold, Answer)
    samples = []      # (seconds, threads, rss KiB)
    stop = threading.Event()

    def probe_once(t0):
        a = service.get("/opened-files", timeout=args.probe_timeout)
        probes.append((time.monotonic() - t0, a))

    baseline = [service.get("/opened-files", timeout=args.probe_timeout) for _ in range(3)]

    # Open the connections.
    socks, opened_at = {}, {}
    connect_errors = {}
    t_open = time.monotonic()
    for i in range(args.count):
        if time.monotonic() - t_open > 60:
            connect_errors["opening took over 60 s"] = args.count - i
            break
        try:
            s = connect(service.port, 5)
        except OSError as e:
            key = type(e).__name__ if isinstance(e, socket.timeout) else (e.strerror or str(e))
            connect_errors[key] = connect_errors.get(key, 0) + 1
            continue
        s.setblocking(False)
        socks[s.fileno()] = s
        opened_at[s.fileno()] = time.monotonic()
    open_seconds = time.monotonic() - t_open
    t0 = time.monotonic()
    end = t0 + args.hold

    def prober():
        next_at = t0 + 0.5
        while not stop.is_set() and time.monotonic() < end:
            if stop.wait(max(0.0, next_at - time.monotonic())):
                break
            probe_once(t0)
            next_at += args.probe_every

    def sampler():
        while not stop.is_set():
            st = proc_status(pid) if pid else None
            if st:
                samples.append((time.monotonic() - t0, st["Threads"], st["VmRSS"]))
            stop.wait(0.5)

    helpers = [threading.Thread(target=prober, daemon=True)]
    if pid:
        helpers.append(threading.Thread(target=sampler, daemon=True))
    for h in helpers:
        h.start()

    sel = selectors.DefaultSelector()
    for fd, s in socks.items():
        sel.register(s, selectors.EVENT_READ, fd)
    closed = {}      # fd -> (seconds after opening, how)
    answered = {}    # fd -> first line the service sent
    head = (f"GET /opened-files HTTP/1.1\r\nHost: {service.host}\r\nCookie: {service.cookie}\r\n"
            "X-Slow: " + "s" * 4096).encode()
    sent = 0
    next_byte = t0 + 1.0

    def close_one(fd, how):
        s = socks.pop(fd)
        closed[fd] = (time.monotonic() - opened_at[fd], how)
        try:
            sel.unregister(s)
        except (KeyError, ValueError):
            pass
        s.close()

    try:
        while time.monotonic() < end and socks:
            for key, _ in sel.select(timeout=min(0.2, max(0.0, end - time.monotonic()))):
                fd = key.data
                if fd not in socks:
                    continue
                try:
                    data = socks[fd].recv(4096)
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    close_one(fd, "reset")
                    continue
                except OSError as e:
                    close_one(fd, e.strerror or "error")
                    continue
                if not data:
                    close_one(fd, "eof")
                elif fd not in answered:
                    answered[fd] = data.split(b"\r\n", 1)[0].decode("latin-1")[:60]
            if args.variant == "trickle" and time.monotonic() >= next_byte and sent < len(head):
                byte = head[sent:sent + 1]
                for fd in list(socks):
                    try:
                        socks[fd].send(byte)
                    except BlockingIOError:
                        pass
                    except ConnectionResetError:
                        close_one(fd, "reset")
                    except OSError as e:
                        close_one(fd, e.strerror or "error")
                sent += 1
                next_byte += 1.0
    finally:
        held_seconds = time.monotonic() - t0
        still_open = len(socks)
        for s in socks.values():
            s.close()
        socks.clear()
        stop.set()
        for h in helpers:
            h.join(timeout=args.probe_timeout + 2)

    # The threads the service keeps after the clients went.
    after = None
    if pid:
        time.sleep(3)
        after = proc_status(pid)

    ok = [a.elapsed for _, a in probes if a.kind == "answer" and a.status == 200]
    bad = [(round(t, 1), a.describe()) for t, a in probes if not (a.kind == "answer" and a.status == 200)]
    base_ok = [a.elapsed for a in baseline if a.kind == "answer" and a.status == 200]
    ages = sorted(v[0] for v in closed.values())
    hows = {}
    for _, how in closed.values():
        hows[how] = hows.get(how, 0) + 1
    first_lines = {}
    for line in answered.values():
        first_lines[line] = first_lines.get(line, 0) + 1
    max_threads = max((t for _, t, _ in samples), default=None)
    max_rss = max((r for _, _, r in samples), default=None)
    opened = len(opened_at)

    label = "idle" if args.variant == "idle" else "trickling one header byte a second"
    print(f"{opened} connections {label} (opened in {open_seconds:.2f} s"
          + (f"; not opened: {connect_errors}" if connect_errors else "") + f"), held {held_seconds:.0f} s")
    if base_ok:
        print(f"normal request before: median {median(base_ok) * 1000:.1f} ms")
    if ok:
        print(f"normal request during ({len(probes)} tries): {len(ok)} answered, "
              f"median {median(ok) * 1000:.1f} ms, max {max(ok) * 1000:.1f} ms")
    else:
        print(f"normal request during ({len(probes)} tries): none answered")
    for t, text in bad:
        print(f"   at {t:5.1f} s: {text}")
    runs = clusters(ages)
    if ages:
        print(f"closed by the service: {len(closed)} of {opened} ({', '.join(f'{v} {k}' for k, v in hows.items())}), "
              f"after {ages[0]:.1f} s (first) / {median(ages):.1f} s (median) / {ages[-1]:.1f} s (last)")
        print("   when: " + ", ".join(f"{n} at {lo:.1f}-{hi:.1f} s" for n, lo, hi in runs[:6])
              + (f", ... ({len(runs) - 6} more groups)" if len(runs) > 6 else ""))
    else:
        print(f"closed by the service: none of {opened} in {held_seconds:.0f} s")
    if first_lines:
        print("answers before closing: " + ", ".join(f"{v} x {k!r}" for k, v in first_lines.items()))
    print(f"still open at the end of the hold: {still_open}")
    if max_threads is not None:
        print(f"service threads: {base['Threads'] if base else '?'} before, up to {max_threads} during, "
              f"{after['Threads'] if after else 'gone'} 3 s after; RSS up to {max_rss / 1024:.0f} MiB")
    write_json(args.out, {
        "variant": args.variant, "opened": opened, "connect_errors": connect_errors,
        "held": held_seconds, "probes": len(probes), "probes_ok": len(ok),
        "latency_median": median(ok) if ok else None, "latency_max": max(ok) if ok else None,
        "baseline_median": median(base_ok) if base_ok else None, "probe_failures": bad,
        "closed": len(closed), "closed_how": hows, "closed_first": ages[0] if ages else None,
        "closed_median": median(ages) if ages else None, "closed_last": ages[-1] if ages else None,
        "closed_groups": runs,
        "answers": first_lines, "still_open": still_open, "threads_before": base and base["Threads"],
        "threads_max": max_threads, "threads_after": after and after["Threads"], "rss_max": max_rss,
        "service_alive": alive(pid) if pid else None,
    })
    return 0


# ---------------------------------------------------------------------------
# fuzz

def tiny_wav(frames=22051, rate=44100):
    """A mono 16-bit WAV of a 440 Hz tone (prime frame count), built here."""
    samples = bytearray()
    for n in range(frames):
        v = int(12000 * __import__("math").sin(2 * 3.141592653589793 * 440 * n / rate))
        samples += struct.pack("<h", v)
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    data = b"data" + struct.pack("<I", len(samples)) + bytes(samples)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


class Request:
    """A raw request as a request line, header lines and a body, plus what the
    mutations did to it."""

    def __init__(self, line, headers, body=b""):
        self.line, self.headers, self.body = line, list(headers), body
        self.ops = []
        self.slow = False
        self.raw = None   # set once a byte-level mutation has flattened it

    def bytes(self):
        if self.raw is not None:
            return self.raw
        return b"\r\n".join([self.line] + self.headers) + b"\r\n\r\n" + self.body

    def find(self, name):
        name = name.lower()
        return [i for i, h in enumerate(self.headers) if h.split(b":", 1)[0].strip().lower() == name]

    def set(self, name, value):
        for i in reversed(self.find(name)):
            del self.headers[i]
        if value is not None:
            self.headers.append(name + b": " + value)


def base_requests(service, wav):
    host, cookie = service.host.encode(), service.cookie.encode()
    origin = f"http://{service.host}".encode()
    pre = (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"file\"; "
           b"filename=\"tone 440.wav\"\r\nContent-Type: audio/wav\r\n\r\n")
    body = pre + wav + b"\r\n--" + BOUNDARY + b"--\r\n"
    return [
        ("GET /", lambda: Request(b"GET / HTTP/1.1", [b"Host: " + host, b"Cookie: " + cookie,
                                                      b"Accept: text/html"])),
        ("GET /opened-files", lambda: Request(b"GET /opened-files HTTP/1.1",
                                              [b"Host: " + host, b"Cookie: " + cookie])),
        ("POST /upload", lambda: Request(b"POST /upload HTTP/1.1", [
            b"Host: " + host, b"Cookie: " + cookie,
            b"Content-Type: multipart/form-data; boundary=" + BOUNDARY,
            b"Content-Length: " + str(len(body)).encode()], body)),
        ("OPTIONS /upload", lambda: Request(b"OPTIONS /upload HTTP/1.1", [
            b"Host: " + host, b"Origin: " + origin, b"Access-Control-Request-Method: POST",
            b"Access-Control-Request-Headers: content-type"])),
    ]


def chunked(data, rng):
    out = b""
    i = 0
    while i < len(data):
        n = rng.randint(1, 9000)
        out += f"{n if i + n <= len(data) else len(data) - i:x}\r\n".encode() + data[i:i + n] + b"\r\n"
        i += n
    return out


def make_mutators(service):
    port = service.port
    token = service.token.encode()

    def dup_header(r, rng):
        names = [b"Host", b"Cookie", b"Content-Length", b"Content-Type", b"Transfer-Encoding"]
        name = rng.choice(names)
        value = rng.choice([None, b"evil.example", b"0", b"tavrel_session=0", b"chunked"])
        existing = r.find(name)
        if existing and value is None:
            r.headers.insert(existing[0] + rng.randint(0, 1), r.headers[existing[0]])
        else:
            r.headers.append(name + b": " + (value or b"1"))
        return f"dup header: {name.decode()}"

    def huge_header(r, rng):
        n = rng.choice([4096, 8191, 8192, 8193, 16384, 65536, 1 << 20])
        r.headers.insert(rng.randint(0, len(r.headers)), b"X-Huge: " + b"a" * n)
        return f"huge header: {n} bytes"

    def many_headers(r, rng):
        n = rng.choice([100, 101, 1000, 10000])
        r.headers[1:1] = [f"X-Many-{i}: {i}".encode() for i in range(n)]
        return f"many headers: {n}"

    def long_target(r, rng):
        n = rng.choice([2048, 8192, 8193, 65536])
        method, target, version = (r.line.split(b" ", 2) + [b"", b""])[:3]
        r.line = b" ".join([method, target + b"?q=" + b"x" * n, version])
        return f"long target: +{n}"

    def bad_content_length(r, rng):
        choices = [b"-1", b"abc", b"1e3", b"99999999999999999999", b" 7", b"0x20", b"+5", b"",
                   b"5, 5", b"524288001", str(len(r.body) + rng.randint(1, 5000)).encode(),
                   str(max(0, len(r.body) - rng.randint(1, 40))).encode()]
        value = rng.choice(choices)
        r.set(b"Content-Length", value)
        return f"bad Content-Length: {value.decode()!r}"

    def chunked_garbage(r, rng):
        te = rng.choice([b"chunked", b"chunked", b"gzip, chunked", b"xchunked", b"chunked, identity"])
        if rng.random() < 0.7:
            r.set(b"Content-Length", None)
        r.set(b"Transfer-Encoding", te)
        kind = rng.choice(["zz", "huge", "short", "unterminated", "negative", "random", "valid", "ext"])
        data = r.body or b"hello"
        r.body = {
            "zz": b"zz\r\nabc\r\n0\r\n\r\n",
            "huge": b"FFFFFFFFFFFFFFFFFF\r\n" + data[:100],
            "short": b"1000\r\n" + data[:10],
            "unterminated": chunked(data, rng),
            "negative": b"-1\r\n\r\n",
            "random": bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 300))),
            "valid": chunked(data, rng) + b"0\r\n\r\n",
            "ext": b"5;name=value\r\nhello\r\n0\r\n\r\n",
        }[kind]
        return f"chunked garbage: {te.decode()} / {kind}"

    def wrong_host(r, rng):
        value = rng.choice([b"evil.example", b"127.0.0.1", b"127.0.0.1:1", b"", b"[::1]:" + str(port).encode(),
                            b"127.0.0.1:" + str(port).encode() + b".evil", b"LOCALHOST:" + str(port).encode(),
                            None, b"localhost:" + str(port).encode()])
        r.set(b"Host", value)
        return f"wrong Host: {value.decode() if value is not None else '(none)'}"

    def wrong_cookie(r, rng):
        value = rng.choice([b"tavrel_session=" + token[:-1] + (b"0" if token[-1:] != b"0" else b"1"),
                            b"tavrel_session=", b"other=" + token, None, b"tavrel_session=" + token.upper(),
                            b"tavrel_session=\"" + token + b"\"", b"tavrel_session=" + token + b"; tavrel_session=bad",
                            b"tavrel_session=" + token[:32]])
        r.set(b"Cookie", value)
        return "wrong cookie: " + ("(none)" if value is None else value.decode()[:24] + "...")

    def bad_request_line(r, rng):
        method, target, version = (r.line.split(b" ", 2) + [b"", b""])[:3]
        part = rng.choice(["method", "target", "version", "spaces"])
        if part == "method":
            method = rng.choice([b"get", b"GETT", b"POST", b"GET", b"DELETE", b"CONNECT", b"G\tET", b"PRI"])
        elif part == "target":
            target = rng.choice([b"*", f"http://{service.host}/opened-files".encode(), b"//opened-files",
                                 b"/opened-files#x", b"/%2e%2e/%2e%2e/etc/passwd", b"/opened-files/../",
                                 b"opened-files", b"/upload%00.wav", b"/\xff\xfe"])
        elif part == "version":
            version = rng.choice([b"HTTP/1.0", b"HTTP/2.0", b"HTTP/9.9", b"HTTP/1.1x", b"", b"http/1.1"])
        else:
            r.line = method + b"  " + target + b"   " + version
            return "request line: extra spaces"
        r.line = b" ".join(x for x in (method, target, version) if x)
        return f"request line: {r.line[:40]!r}"

    def header_fold(r, rng):
        if r.headers:
            r.headers.insert(rng.randint(1, len(r.headers)), b" folded continuation")
        return "folded header:"

    def pipeline(r, rng):
        second = rng.choice([b"GET /opened-files HTTP/1.1\r\nHost: " + service.host.encode() +
                             b"\r\nCookie: " + service.cookie.encode() + b"\r\n\r\n",
                             b"GET / HTTP/1.1\r\n\r\n", b"\x00\x00\x00garbage\r\n\r\n"])
        r.body = r.body + second
        return "pipelined:"

    def expect_continue(r, rng):
        r.headers.append(b"Expect: 100-continue")
        return "Expect 100-continue:"

    def slow(r, rng):
        r.slow = True
        return "sent slowly:"

    # Byte-level: these flatten the request.
    def flip(r, rng):
        raw = bytearray(r.bytes())
        head_end = raw.find(b"\r\n\r\n")
        n = rng.randint(1, 8)
        for _ in range(n):
            if head_end > 0 and rng.random() < 0.8:
                i = rng.randrange(head_end)
            else:
                i = rng.randrange(len(raw))
            raw[i] ^= 1 << rng.randrange(8)
        r.raw = bytes(raw)
        return f"byte flips: {n}"

    def nul(r, rng):
        raw = bytearray(r.bytes())
        head_end = max(1, raw.find(b"\r\n\r\n"))
        n = rng.randint(1, 3)
        for _ in range(n):
            raw.insert(rng.randrange(head_end), 0)
        r.raw = bytes(raw)
        return f"NULs: {n}"

    def truncate(r, rng):
        raw = r.bytes()
        cut = rng.randrange(1, len(raw))
        r.raw = raw[:cut]
        return f"truncated: {cut}/{len(raw)}"

    def bare_lf(r, rng):
        raw = r.bytes()
        head_end = raw.find(b"\r\n\r\n")
        r.raw = raw[:head_end + 4].replace(b"\r\n", b"\n") + raw[head_end + 4:]
        return "bare LF:"

    structural = [dup_header, huge_header, many_headers, long_target, bad_content_length,
                  chunked_garbage, wrong_host, wrong_cookie, bad_request_line, header_fold,
                  pipeline, expect_continue, slow]
    byte_level = [flip, flip, nul, truncate, truncate, bare_lf]
    return structural, byte_level


def auth_intact(raw, service):
    """Whether the head still carries exactly one good Host and our cookie."""
    head = raw.split(b"\r\n\r\n", 1)[0]
    hosts, cookie_ok = [], False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"host":
            hosts.append(value.strip())
        elif name == b"cookie":
            for pair in value.split(b";"):
                k, _, v = pair.partition(b"=")
                if k.strip() == b"tavrel_session" and v.strip().strip(b'"') == service.token.encode():
                    cookie_ok = True
    good = {service.host.encode(), f"localhost:{service.port}".encode()}
    return len(hosts) == 1 and hosts[0] in good and cookie_ok


def make_cases(service, count, seed):
    rng = random.Random(seed)
    wav = tiny_wav()
    bases = base_requests(service, wav)
    structural, byte_level = make_mutators(service)
    cases = []
    for index in range(count):
        base_name, make = rng.choice(bases)
        r = make()
        k = rng.choice([1, 1, 1, 2, 2, 3])
        ops = rng.sample(structural + byte_level, k)
        ops.sort(key=lambda op: op in byte_level)   # structural first
        flattened = False
        for op in ops:
            if op in byte_level and flattened and op.__name__ == "bare_lf":
                continue
            r.ops.append(op(r, rng))
            flattened = flattened or op in byte_level
        raw = r.bytes()
        pieces = [raw]
        if r.slow:
            n = rng.randint(3, 8)
            cuts = sorted(rng.sample(range(1, len(raw)), min(n, len(raw) - 1)))
            pieces = []
            last = 0
            for c in cuts + [len(raw)]:
                pieces += [raw[last:c], ("pause", rng.uniform(0.1, 0.8))]
                last = c
        cases.append({"index": index, "base": base_name, "ops": r.ops, "pieces": pieces, "raw": raw,
                      "auth": auth_intact(raw, service)})
    return cases


def cmd_fuzz(args, service):
    cases = make_cases(service, args.count, args.seed)
    if args.cases:
        wanted = {int(x) for x in args.cases.split(",")}
        cases = [c for c in cases if c["index"] in wanted]
    pid = args.pid
    before = proc_status(pid) if pid else None
    results = {}
    lock = threading.Lock()
    queue = list(reversed(cases))

    def worker():
        while True:
            with lock:
                if not queue:
                    return
                case = queue.pop()
            a = exchange(service.port, case["pieces"], args.deadline)
            with lock:
                results[case["index"]] = a

    started = time.monotonic()
    threads = [threading.Thread(target=worker, daemon=True) for _ in range(min(args.workers, len(cases)))]
    for t in threads:
        t.start()
    bound = started + (len(cases) / max(1, len(threads)) + 2) * (args.deadline + 15)
    for t in threads:
        t.join(timeout=max(0.0, bound - time.monotonic()))
    wall = time.monotonic() - started

    classes, statuses, kinds = {}, {}, {}
    spent = {}
    timed = []   # (seconds, case, Answer)
    by_op = {}
    notable = []
    for case in cases:
        a = results.get(case["index"]) or Answer("timeout", wall, detail="worker still running")
        if a.kind == "answer":
            outcome = f"{a.status // 100}xx"
            classes[outcome] = classes.get(outcome, 0) + 1
            statuses[a.status] = statuses.get(a.status, 0) + 1
        else:
            outcome = a.kind
        kinds[outcome] = kinds.get(outcome, 0) + 1
        spent.setdefault(outcome, []).append(a.elapsed)
        timed.append((a.elapsed, case, a))
        for op in case["ops"]:
            key = op.split(":", 1)[0]
            by_op.setdefault(key, {}).setdefault(outcome, 0)
            by_op[key][outcome] += 1
        why = []
        if a.kind in ("timeout", "garbage", "error"):
            why.append(a.kind)
        if a.kind == "answer" and a.status >= 500:
            why.append(f"status {a.status}")
        if a.kind == "answer" and 200 <= a.status < 300 and a.status != 204 and not case["auth"]:
            why.append("2xx without a good Host and cookie")
        if args.cases or why:
            notable.append({"index": case["index"], "base": case["base"], "ops": case["ops"],
                            "outcome": a.describe(), "why": why,
                            "answer": (a.head[:120] + b" | " + a.body[:160]).decode("latin-1") if a.kind == "answer" else a.detail,
                            "request": case["raw"][:240].decode("latin-1")})
    after = proc_status(pid) if pid else None
    health = service.get("/opened-files", timeout=10)
    healthy = health.kind == "answer" and health.status == 200
    left = upload_folders(args.tmpdir)

    order = ["2xx", "3xx", "4xx", "5xx", "closed", "reset", "timeout", "garbage", "refused", "error"]
    print(f"{len(cases)} mutated requests (seed {args.seed}, {len(threads)} at a time, "
          f"time-out {args.deadline:.0f} s) in {wall:.1f} s")
    print("outcomes: " + ", ".join(f"{k} {kinds[k]}" for k in order if k in kinds))
    print("statuses: " + ", ".join(f"{s} x{n}" for s, n in sorted(statuses.items())))
    print("time to the outcome (median / max): " + ", ".join(
        f"{k} {median(spent[k]):.2f} / {max(spent[k]):.2f} s" for k in order if k in spent))
    print("by mutation (outcomes):")
    for op in sorted(by_op):
        print(f"   {op:<28} " + ", ".join(f"{k} {by_op[op][k]}" for k in order if k in by_op[op]))
    for n in notable[:40]:
        print(f"   case {n['index']} [{n['base']}; {'; '.join(n['ops'])}]: {n['outcome']}"
              + (f" <-- {', '.join(n['why'])}" if n['why'] else ""))
        if args.cases:
            print(f"      sent:   {n['request']!r}")
            print(f"      answer: {n['answer']!r}")
    if len(notable) > 40:
        print(f"   ... {len(notable) - 40} more in the JSON")
    timed.sort(key=lambda t: -t[0])
    slowest = [{"index": c["index"], "base": c["base"], "ops": c["ops"], "outcome": a.describe()}
               for _, c, a in timed[:5]]
    print("slowest (replay one with --cases N):")
    for n in slowest:
        print(f"   case {n['index']} [{n['base']}; {'; '.join(n['ops'])}]: {n['outcome']}")
    if before and after:
        print(f"service RSS {before['VmRSS'] / 1024:.0f} MiB before, {after['VmRSS'] / 1024:.0f} MiB after; "
              f"threads {before['Threads']} before, {after['Threads']} after")
    print(f"after the fuzz the service {'answers normally' if healthy else 'DOES NOT ANSWER'}: "
          f"GET /opened-files {health.describe()}")
    if args.tmpdir:
        print(f"upload folders left in its TMPDIR: {len(left)}" + (f" {left[:5]}" if left else ""))
    write_json(args.out, {
        "count": len(cases), "seed": args.seed, "wall": wall, "outcomes": kinds, "statuses": statuses,
        "spent": {k: [median(v), max(v)] for k, v in spent.items()}, "slowest": slowest,
        "by_op": by_op, "notable": notable, "healthy_after": healthy, "alive_after": alive(pid) if pid else None,
        "rss_before": before and before["VmRSS"], "rss_after": after and after["VmRSS"],
        "threads_before": before and before["Threads"], "threads_after": after and after["Threads"],
        "left": left})
    return 0


# ---------------------------------------------------------------------------
# sequential uploads (the small temporary folder)

def cmd_upload_files(args, service):
    rows = []
    for path in args.files:
        a = service.upload(path, args.timeout)
        message = a.error_message() if a.kind == "answer" else a.detail
        size = os.path.getsize(path)
        print(f"{os.path.basename(path):<16} {size / 1048576:5.1f} MiB: {a.describe()}: {message[:160]}")
        rows.append({"file": os.path.basename(path), "bytes": size, "kind": a.kind, "status": a.status,
                     "seconds": a.elapsed, "message": message})
    write_json(args.out, {"uploads": rows})
    return 0


# ---------------------------------------------------------------------------
# FFmpeg mid-decode

class HeldUpload(threading.Thread):
    """An upload that sends its body, then waits for the answer, or drops the
    connection when `drop` is set."""

    def __init__(self, service, path, timeout):
        super().__init__(daemon=True)
        self.service, self.path, self.timeout = service, path, timeout
        self.drop = threading.Event()
        self.answer = None
        self.answered_at = None
        self.sent_at = None
        self.dropped = False

    def run(self):
        started = time.monotonic()
        deadline = started + self.timeout
        try:
            sock = connect(self.service.port, 10)
        except OSError as e:
            self.answer = Answer("error", 0.0, detail=str(e))
            self.answered_at = time.monotonic()
            return
        try:
            error = send_pieces(sock, self.service.upload_pieces(self.path), deadline)
            self.sent_at = time.monotonic()
            if error:
                self.answer = read_answer(sock, min(deadline, time.monotonic() + 10), started, False, error)
                return
            sock.settimeout(0.05)
            while not self.drop.is_set() and time.monotonic() < deadline:
                try:
                    first = sock.recv(1 << 16, socket.MSG_PEEK)
                except socket.timeout:
                    continue
                except OSError:
                    break
                break   # something (or EOF) to read
            if self.drop.is_set():
                self.dropped = True
                return
            self.answer = read_answer(sock, deadline, started)
        finally:
            sock.close()
            self.answered_at = time.monotonic()


def catch_ffmpeg(service_pid, upload, limit=60.0):
    """The identity of the service's FFmpeg child once it appears."""
    end = time.monotonic() + limit
    while time.monotonic() < end and upload.is_alive():
        for pid in ffmpeg_children(service_pid):
            ident = identity(pid)
            if ident and parent_of(pid) == service_pid:
                return ident
        time.sleep(0.02)
    return None


def release(ident):
    """Ends an FFmpeg this client stopped: SIGKILL, then SIGCONT."""
    signal_identity(ident, signal.SIGKILL)
    signal_identity(ident, signal.SIGCONT)


def cmd_decoder(args, service):
    pid, path = args.pid, args.files[0]
    result = {"file": os.path.basename(path), "bytes": os.path.getsize(path)}
    stopped = []

    def settle(note):
        # No upload of ours in flight: nothing of it may remain.
        left = upload_folders(args.tmpdir)
        kids = ffmpeg_children(pid)
        if left or kids:
            print(f"   {note}: left behind: upload folders {left}, FFmpeg children {kids}")
        return {"left": left, "ffmpeg_left": kids}

    try:
        # (a) killed
        print("(a) FFmpeg killed (SIGKILL) mid-decode")
        up = HeldUpload(service, path, args.timeout)
        up.start()
        ff = catch_ffmpeg(pid, up)
        a_res = {}
        if ff is None:
            up.join(timeout=args.timeout)
            print(f"   FFmpeg not caught; the upload gave {up.answer.describe() if up.answer else 'nothing'}")
            a_res["caught"] = False
        else:
            time.sleep(args.into)
            signal_identity(ff, signal.SIGKILL)
            t_kill = time.monotonic()
            up.join(timeout=60)
            a = up.answer
            a_res.update(caught=True)
            if a is None:
                a_res.update(answered=False)
                print("   no answer within 60 s of the kill  <-- HELD")
            else:
                after = up.answered_at - t_kill
                a_res.update(answered=True, kind=a.kind, status=a.status, after_kill=after,
                             message=a.error_message() if a.kind == "answer" else a.detail)
                print(f"   answered {a.status if a.kind == 'answer' else a.kind} {after:.2f} s after the kill: "
                      f"{a_res['message'][:200]}")
        time.sleep(0.5)
        a_res.update(settle("after (a)"))
        result["killed"] = a_res

        # (b) stopped
        print(f"(b) FFmpeg stopped (SIGSTOP) mid-decode; waiting up to {args.stall_wait:.0f} s for the answer")
        up = HeldUpload(service, path, args.stall_wait + 120)
        up.start()
        ff = catch_ffmpeg(pid, up)
        b_res = {}
        if ff is None:
            up.join(timeout=args.timeout)
            print(f"   FFmpeg not caught; the upload gave {up.answer.describe() if up.answer else 'nothing'}")
            b_res["caught"] = False
        else:
            time.sleep(args.into)
            stopped.append(ff)
            signal_identity(ff, signal.SIGSTOP)
            t_stop = time.monotonic()
            b_res["caught"] = True
            up.join(timeout=args.stall_wait)
            if up.answer is not None:
                a = up.answer
                after = up.answered_at - t_stop
                b_res.update(held=False, kind=a.kind, status=a.status, after_stop=after,
                             message=a.error_message() if a.kind == "answer" else a.detail)
                print(f"   answered {a.status if a.kind == 'answer' else a.kind} {after:.1f} s after the stop: "
                      f"{b_res['message'][:200]}")
                time.sleep(0.5)
                there = identity(ff[0]) == ff
                b_res["ffmpeg_after_answer"] = "still there" if there else "ended"
                print("   the stopped FFmpeg: " + ("STILL THERE after the answer" if there
                                                   else "ended by the service"))
            else:
                held = time.monotonic() - t_stop
                b_res.update(held=True, held_seconds=held)
                print(f"   no answer {held:.0f} s after the stop: HELD; killing the stopped FFmpeg")
                release(ff)
                t_kill = time.monotonic()
                up.join(timeout=60)
                if up.answer is not None:
                    a = up.answer
                    b_res.update(kind=a.kind, status=a.status, after_kill=up.answered_at - t_kill,
                                 message=a.error_message() if a.kind == "answer" else a.detail)
                    print(f"   then answered {a.status if a.kind == 'answer' else a.kind} "
                          f"{b_res['after_kill']:.2f} s after the kill: {b_res['message'][:200]}")
                else:
                    print("   still no answer 60 s after the kill")
            release(ff)
            stopped.clear()
        time.sleep(0.5)
        b_res.update(settle("after (b)"))
        result["stopped"] = b_res

        # (c) the client goes away
        print("(c) the client disconnects mid-decode")
        up = HeldUpload(service, path, args.timeout)
        up.start()
        ff = catch_ffmpeg(pid, up)
        c_res = {}
        if ff is None:
            up.join(timeout=args.timeout)
            print(f"   FFmpeg not caught; the upload gave {up.answer.describe() if up.answer else 'nothing'}")
            c_res["caught"] = False
        else:
            time.sleep(args.into)
            threads_before = (proc_status(pid) or {}).get("Threads")
            up.drop.set()
            up.join(timeout=10)
            t_drop = time.monotonic()
            c_res.update(caught=True, answered_before_drop=up.answer is not None)
            ff_gone = folder_gone = None
            end = t_drop + args.gone_wait
            while time.monotonic() < end:
                now = time.monotonic() - t_drop
                if ff_gone is None and identity(ff[0]) != ff:
                    ff_gone = now
                if folder_gone is None and not upload_folders(args.tmpdir):
                    folder_gone = now
                if ff_gone is not None and folder_gone is not None:
                    break
                time.sleep(0.05)
            st = proc_status(pid) or {}
            c_res.update(ffmpeg_gone_after=ff_gone, folder_gone_after=folder_gone,
                         threads_before=threads_before, threads_after=st.get("Threads"))
            print(f"   FFmpeg child: " + (f"gone {ff_gone:.2f} s after the disconnect" if ff_gone is not None
                                          else f"STILL RUNNING {args.gone_wait:.0f} s after the disconnect"))
            print(f"   upload folder in TMPDIR: " + (f"gone {folder_gone:.2f} s after the disconnect"
                                                    if folder_gone is not None else
                                                    f"STILL THERE {args.gone_wait:.0f} s after: {upload_folders(args.tmpdir)}"))
            if ff_gone is not None and ff_gone > 1.0:
                print("   (the decode ran to its end for a client that had gone)")
        time.sleep(0.5)
        c_res.update(settle("after (c)"))
        result["disconnected"] = c_res
    finally:
        for ff in stopped:
            release(ff)
    health = service.get("/opened-files", timeout=10)
    result["healthy_after"] = health.kind == "answer" and health.status == 200
    result["alive_after"] = alive(pid)
    print(f"after the decoder faults the service {'answers normally' if result['healthy_after'] else 'DOES NOT ANSWER'}: "
          f"GET /opened-files {health.describe()}")
    write_json(args.out, result)
    return 0


def cmd_stop_mid_decode(args, service):
    """SIGINT to the service (one of its own, started for this) while an
    upload decodes: how soon it ends, what the client gets, and what stays."""
    pid, path = args.pid, args.files[0]
    result = {"file": os.path.basename(path)}
    up = HeldUpload(service, path, args.timeout)
    up.start()
    ff = catch_ffmpeg(pid, up)
    if ff is None:
        up.join(timeout=args.timeout)
        print(f"   FFmpeg not caught; the upload gave {up.answer.describe() if up.answer else 'nothing'}")
        result["caught"] = False
        write_json(args.out, result)
        return 0
    try:
        time.sleep(args.into)
        os.kill(pid, signal.SIGINT)
        t_int = time.monotonic()
        ended = None
        while time.monotonic() - t_int < args.gone_wait:
            if not alive(pid) or identity(pid) is None:
                ended = time.monotonic() - t_int
                break
            time.sleep(0.05)
        up.join(timeout=15)
        a = up.answer
        time.sleep(1.0)
        ff_left = identity(ff[0]) == ff
        left = leftovers(args.tmpdir)
        result.update(caught=True, ended_after=ended, answer=a.describe() if a else "none",
                      answer_status=a.status if a else None, ffmpeg_left=ff_left, left=left)
        print("   the service " + (f"ended {ended:.2f} s after SIGINT" if ended is not None
                                    else f"STILL RUNNING {args.gone_wait:.0f} s after SIGINT"))
        print(f"   the upload got: {a.describe() if a else 'nothing'}"
              + (f": {a.error_message()[:120]}" if a is not None and a.kind == "answer" else ""))
        print(f"   its FFmpeg child: {'STILL RUNNING (orphaned)' if ff_left else 'gone'}")
        print(f"   left in its TMPDIR: {left if left else 'nothing'}")
    finally:
        release(ff)
    write_json(args.out, result)
    return 0


# ---------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["health", "uploads", "idle", "fuzz", "upload-files", "decoder",
                                            "stop-mid-decode"])
    parser.add_argument("files", nargs="*")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token-file", required=True)
    parser.add_argument("--out")
    parser.add_argument("--pid", type=int)
    parser.add_argument("--tmpdir")
    parser.add_argument("--ref")
    parser.add_argument("--timeout", type=float, default=300.0, help="per request (uploads)")
    parser.add_argument("--variant", choices=["idle", "trickle"], default="idle")
    parser.add_argument("--count", type=int)
    parser.add_argument("--hold", type=float, default=30.0)
    parser.add_argument("--probe-every", type=float, default=2.0)
    parser.add_argument("--probe-timeout", type=float, default=10.0)
    parser.add_argument("--seed", type=int, default=1770)
    parser.add_argument("--workers", type=int, default=32)
    parser.add_argument("--deadline", type=float, default=15.0)
    parser.add_argument("--cases", help="fuzz: only these case numbers, shown in full")
    parser.add_argument("--stall-wait", type=float, default=90.0)
    parser.add_argument("--gone-wait", type=float, default=60.0)
    parser.add_argument("--into", type=float, default=0.3, help="seconds into the decode before acting")
    args = parser.parse_intermixed_args()
    if args.count is None:
        args.count = 1000 if args.command == "idle" else 500
    with open(args.token_file) as f:
        service = Service(args.port, f.read().strip())
    # SIGTERM (run.sh's clean-up) unwinds like Ctrl-C, so that a stopped
    # FFmpeg is continued on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    command = {"health": cmd_health, "uploads": cmd_uploads, "idle": cmd_idle, "fuzz": cmd_fuzz,
               "upload-files": cmd_upload_files, "decoder": cmd_decoder,
               "stop-mid-decode": cmd_stop_mid_decode}[args.command]
    try:
        return command(args, service)
    except KeyboardInterrupt:
        return 130
    except SystemExit:
        raise


if __name__ == "__main__":
    sys.exit(main())

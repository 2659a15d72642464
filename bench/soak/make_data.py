#!/usr/bin/python3
"""Inputs of the soak benchmark, generated once into DATA_DIR (bench/data/soak).

  upload-NN.*   16 files for the concurrent uploads: awkward lengths (13.3 s
                to 151.3 s), the frame count the next prime at or above the
                length, 44.1 and 48 kHz, stereo and mono, WAV (16-bit, 24-bit,
                float) and FLAC (16, 24-bit), two MP3 (encoded by FFmpeg).
  fill-NMB.wav  WAV files of about 1, 4, 8 and 20 MiB (prime frame counts)
                for the uploads into a small temporary folder.
  long-20min.mp3  20 minutes of stereo MP3, long enough to catch FFmpeg
                while it decodes.

Content is music-like: pink noise per channel under a chord and a bass line,
with slow swells, from numpy's generator seeded per file. Each file has a
stamp NAME.recipe holding what it was made from; a file whose stamp differs is
made again. Prints one line per file: NAME<TAB>PATH.

Usage: make_data.py DATA_DIR
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import scipy.signal
import soundfile

SEED = 20250917
VERSION = 2  # of the generator; part of every stamp


def is_prime(n):
    if n < 2:
        return False
    if n % 2 == 0:
        return n == 2
    f = 3
    while f * f <= n:
        if n % f == 0:
            return False
        f += 2
    return True


def next_prime(n):
    while not is_prime(n):
        n += 1
    return n


# A 4-pole filter whose response is within about 0.05 dB of 1/f over the audio
# band: pink noise without a Fourier transform of a prime length (slow).
PINK_B = [0.049922035, -0.095993537, 0.050612699, -0.004408786]
PINK_A = [1.0, -2.494956002, 2.017265875, -0.522189400]


def pink(rng, frames):
    """Pink noise scaled to a peak of 1."""
    out = scipy.signal.lfilter(PINK_B, PINK_A, rng.standard_normal(frames))
    return out / (np.max(np.abs(out)) + 1e-12)


def music(seed, frames, rate, channels):
    rng = np.random.default_rng(seed)
    t = np.arange(frames, dtype=np.float64) / rate
    root = rng.uniform(180.0, 260.0)
    chord = sum(np.sin(2 * np.pi * root * r * t + rng.uniform(0, 6.28)) for r in (1.0, 1.26, 1.5))
    chord *= 0.5 + 0.5 * np.sin(2 * np.pi * rng.uniform(1.5, 2.5) * t) ** 2
    bass = np.sin(2 * np.pi * root / 4 * t) * (0.6 + 0.4 * np.sin(2 * np.pi * 1.7 * t))
    swell = 0.35 + 0.65 * np.sin(2 * np.pi * rng.uniform(0.05, 0.12) * t + rng.uniform(0, 6.28)) ** 2
    level = 10 ** (rng.uniform(-8.0, -2.0) / 20)
    out = np.empty((frames, channels), dtype=np.float64)
    for c in range(channels):
        out[:, c] = (0.55 * pink(rng, frames) + 0.12 * chord + 0.18 * bass) * swell
    out *= level / (np.max(np.abs(out)) + 1e-12)
    return out.astype(np.float32)


# NAME, seconds, rate, channels, kind; kind is a soundfile format/subtype or mp3.
UPLOADS = [
    ("upload-01", 37.3, 44100, 2, "WAV/PCM_16"),
    ("upload-02", 61.7, 48000, 2, "FLAC/PCM_16"),
    ("upload-03", 123.4, 44100, 1, "WAV/PCM_24"),
    ("upload-04", 18.9, 48000, 1, "WAV/PCM_16"),
    ("upload-05", 92.6, 44100, 2, "FLAC/PCM_24"),
    ("upload-06", 45.05, 48000, 2, "WAV/FLOAT"),
    ("upload-07", 151.3, 44100, 2, "mp3"),
    ("upload-08", 29.7, 44100, 1, "FLAC/PCM_16"),
    ("upload-09", 74.1, 48000, 2, "WAV/PCM_24"),
    ("upload-10", 110.9, 44100, 2, "WAV/PCM_16"),
    ("upload-11", 13.3, 48000, 2, "mp3"),
    ("upload-12", 57.7, 44100, 2, "FLAC/PCM_16"),
    ("upload-13", 88.8, 48000, 1, "FLAC/PCM_24"),
    ("upload-14", 101.1, 44100, 2, "WAV/FLOAT"),
    ("upload-15", 66.6, 48000, 2, "WAV/PCM_16"),
    ("upload-16", 140.2, 44100, 1, "WAV/PCM_16"),
]

# Fill files: 16-bit stereo 44.1 kHz, about N MiB (4 bytes a frame).
FILLS = [(f"fill-{mib}MB", mib) for mib in (1, 4, 8, 20)]


def stamp_ok(path, recipe):
    try:
        with open(path + ".recipe") as f:
            return os.path.exists(path) and f.read() == recipe
    except OSError:
        return False


def write_stamp(path, recipe):
    with open(path + ".recipe", "w") as f:
        f.write(recipe)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


def make_upload(data, index, name, seconds, rate, channels, kind):
    frames = next_prime(round(seconds * rate))
    ext = "mp3" if kind == "mp3" else kind.split("/")[0].lower()
    path = os.path.join(data, f"{name}.{ext}")
    recipe = f"v{VERSION} {SEED + index} {frames} {rate} {channels} {kind}\n"
    if stamp_ok(path, recipe):
        return path
    print(f"generating {os.path.basename(path)} ({frames} frames, {channels} ch at {rate} Hz)",
          file=sys.stderr)
    block = music(SEED + index, frames, rate, channels)
    if os.path.exists(path + ".recipe"):
        os.remove(path + ".recipe")
    if kind == "mp3":
        with tempfile.TemporaryDirectory() as tmp:
            wav = os.path.join(tmp, "source.wav")
            soundfile.write(wav, block, rate, subtype="PCM_16")
            ffmpeg("-i", wav, "-c:a", "libmp3lame", "-b:a", "192k", path)
    else:
        fmt, subtype = kind.split("/")
        soundfile.write(path, block, rate, format=fmt, subtype=subtype)
    write_stamp(path, recipe)
    return path


def make_fill(data, index, name, mib):
    frames = next_prime(mib * 1024 * 1024 // 4)
    path = os.path.join(data, f"{name}.wav")
    recipe = f"v{VERSION} {SEED + 100 + index} {frames} 44100 2 WAV/PCM_16\n"
    if stamp_ok(path, recipe):
        return path
    print(f"generating {os.path.basename(path)} ({frames} frames)", file=sys.stderr)
    if os.path.exists(path + ".recipe"):
        os.remove(path + ".recipe")
    soundfile.write(path, music(SEED + 100 + index, frames, 44100, 2), 44100, subtype="PCM_16")
    write_stamp(path, recipe)
    return path


def make_long_mp3(data):
    # 20 min plus an odd 0.7 s; FFmpeg's own sources, so no 20-minute array here.
    frames = next_prime(round(1200.7 * 44100))
    path = os.path.join(data, "long-20min.mp3")
    recipe = f"lavfi pink seed=11 + sine 220/55 {frames} 44100 2 libmp3lame 192k\n"
    if stamp_ok(path, recipe):
        return path
    print(f"generating long-20min.mp3 ({frames} frames)", file=sys.stderr)
    if os.path.exists(path + ".recipe"):
        os.remove(path + ".recipe")
    ffmpeg("-filter_complex",
           "anoisesrc=color=pink:amplitude=0.4:seed=11:sample_rate=44100[n];"
           "sine=frequency=220:sample_rate=44100[a];sine=frequency=55:sample_rate=44100[b];"
           "[n][a][b]amix=inputs=3:normalize=0,aformat=channel_layouts=stereo,"
           f"tremolo=f=0.1:d=0.6,atrim=end_sample={frames}[out]",
           "-map", "[out]", "-c:a", "libmp3lame", "-b:a", "192k", path)
    write_stamp(path, recipe)
    return path


def main():
    data = sys.argv[1]
    os.makedirs(data, exist_ok=True)
    for i, entry in enumerate(UPLOADS):
        print(f"{entry[0]}\t{make_upload(data, i, *entry)}")
    for i, (name, mib) in enumerate(FILLS):
        print(f"{name}\t{make_fill(data, i, name, mib)}")
    print(f"long-20min\t{make_long_mp3(data)}")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)   # a file cut short has no stamp and is made again

#!/usr/bin/python3
"""The measuring contract of tavrel-measure written with NumPy/SciPy, as a peer
to time against: read the file as floats, bring it to 48 kHz with one
whole-channel Fourier resampling (scipy.signal.resample), BS.1770 integrated
loudness (K-weighting, 400 ms blocks every 100 ms, -70 LUFS absolute and
-10 LU relative gates, L R C Ls Rs weights), and the true peak from a
fourfold Fourier oversampling of the loudest channel.

Usage: scipy_measure.py FILE...   prints one JSON object per line.
"""
import json
import sys

import numpy as np
import scipy.signal
import soundfile

RATE = 48000
# The two K-weighting stages at 48 kHz (ITU-R BS.1770).
SHELF_B = [1.53512485958697, -2.69169618940638, 1.19839281085285]
SHELF_A = [1.0, -1.69065929318241, 0.73248077421585]
HIGHPASS_B = [1.0, -2.0, 1.0]
HIGHPASS_A = [1.0, -1.99004745483398, 0.99007225036621]
WEIGHTS = {1: [1.0], 2: [1.0, 1.0], 3: [1.0, 1.0, 1.0], 4: [1.0, 1.0, 1.41, 1.41],
           5: [1.0, 1.0, 1.0, 1.41, 1.41], 6: [1.0, 1.0, 1.0, 0.0, 1.41, 1.41]}


def integrated_loudness(block):
    frames, channels = block.shape
    size, step = int(0.4 * RATE), int(0.1 * RATE)
    if frames < size:
        return float("-inf")
    starts = np.arange(0, frames - size + 1, step)
    power = np.zeros(len(starts))
    for c, weight in enumerate(WEIGHTS[channels]):
        if weight == 0.0:
            continue
        x = scipy.signal.lfilter(SHELF_B, SHELF_A, block[:, c].astype(np.float64))
        x = scipy.signal.lfilter(HIGHPASS_B, HIGHPASS_A, x)
        sums = np.concatenate(([0.0], np.cumsum(x * x)))
        power += weight * (sums[starts + size] - sums[starts]) / size
    with np.errstate(divide="ignore"):
        loudness = -0.691 + 10 * np.log10(power)
    gated = power[loudness > -70.0]
    if len(gated) == 0:
        return float("-inf")
    relative = -0.691 + 10 * np.log10(gated.mean()) - 10.0
    gated = power[(loudness > -70.0) & (loudness > relative)]
    return float(-0.691 + 10 * np.log10(gated.mean()))


def measure(path):
    block, rate = soundfile.read(path, dtype="float32", always_2d=True)
    if rate != RATE:
        target = block.shape[0] * RATE // rate
        block = scipy.signal.resample(block, target, axis=0).astype(np.float32)
    lufs = integrated_loudness(block)
    peaks = np.abs(block).max(axis=0)
    loudest = block[:, int(np.argmax(peaks))]
    oversampled = scipy.signal.resample(loudest, 4 * len(loudest))
    peak = float(np.abs(oversampled).max())
    true_peak = 20 * np.log10(peak) if peak > 0 else None
    return {"path": path, "lufs": lufs if np.isfinite(lufs) else None, "true_peak": true_peak}


if __name__ == "__main__":
    for path in sys.argv[1:]:
        print(json.dumps(measure(path)), flush=True)

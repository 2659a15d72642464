// The gain rule: the gain that brings a file to the target loudness, lowered
// where its true peak would pass the ceiling. Pure; the table, the chart, the
// player and the CSV all take their numbers from here.

const round6 = (x) => Math.round(x * 1e6) / 1e6 + 0;

// Gain (dB) that brings a file of integrated loudness `lufs` to `target`,
// lowered where needed so that its true peak plus the gain stays at or below
// `ceiling`. Without a true peak the plain gain is given and peakUnknown set.
export function gainFor(lufs, truePeak, target, ceiling) {
  if (!Number.isFinite(lufs) || !Number.isFinite(target) || !Number.isFinite(ceiling)) {
    throw new TypeError('gainFor needs finite loudness, target and ceiling');
  }
  const plain = target - lufs;
  if (truePeak === null || truePeak === undefined || !Number.isFinite(truePeak)) {
    return { gain: round6(plain), limited: false, predictedPeak: null, peakUnknown: true };
  }
  const headroom = ceiling - truePeak;
  if (plain > headroom) {
    return { gain: round6(headroom), limited: true, predictedPeak: round6(ceiling), peakUnknown: false };
  }
  return { gain: round6(plain), limited: false, predictedPeak: round6(truePeak + plain), peakUnknown: false };
}

// The rule applied to one file of the batch under `settings` ({target,
// ceiling}): null until the file is measured.
export function entryGain(entry, settings) {
  if (entry.state !== 'done') return null;
  return gainFor(entry.lufs, entry.truePeak, settings.target, settings.ceiling);
}

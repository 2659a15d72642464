// The gain rule: the gain that brings a file to the target loudness, lowered
// where its highest true peak would pass the ceiling. Pure; the table, the
// chart, the graph, the player, the CSV and the delivery check all take their
// gain from here.
import { entryPeak } from './dynamics.js';

const round6 = (x) => Math.round(x * 1e6) / 1e6 + 0;

// Gain (dB) that brings a file of integrated loudness `lufs` to `target`,
// lowered where needed so that its true peak `peak` plus the gain stays at or
// below `ceiling`. Without a true peak the plain gain is given and peakUnknown set.
export function gainFor(lufs, peak, target, ceiling) {
  if (!Number.isFinite(lufs) || !Number.isFinite(target) || !Number.isFinite(ceiling)) {
    throw new TypeError('gainFor needs finite loudness, target and ceiling');
  }
  const plain = target - lufs;
  if (peak === null || peak === undefined || !Number.isFinite(peak)) {
    return { gain: round6(plain), limited: false, predictedPeak: null, peakUnknown: true };
  }
  const headroom = ceiling - peak;
  if (plain > headroom) {
    return { gain: round6(headroom), limited: true, predictedPeak: round6(ceiling), peakUnknown: false };
  }
  return { gain: round6(plain), limited: false, predictedPeak: round6(peak + plain), peakUnknown: false };
}

// The rule applied to one file of the batch under `settings` ({target,
// ceiling}), held down by the highest of its channels' true peaks (its own
// true peak where the channels were not measured): null until the file is measured.
export function entryGain(entry, settings) {
  if (entry.state !== 'done') return null;
  return gainFor(entry.lufs, entryPeak(entry), settings.target, settings.ceiling);
}

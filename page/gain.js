// The gain rule: the gain that brings a file to the target loudness, lowered
// where its highest true peak would pass the ceiling. Pure; the table, the
// chart, the graph, the player, the CSV and the delivery check all take their
// gain from here, a track of an album its album's.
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

// The album's one gain: the rule applied to the album's loudness and peak
// (`album` from album.js's albumLevels); null without an album or when it has
// no loudness.
export function albumGain(album, settings) {
  if (!album || album.lufs === null) return null;
  return gainFor(album.lufs, album.peak, settings.target, settings.ceiling);
}

// The rule applied to one file of the batch under `settings` ({target,
// ceiling, album}), held down by the highest of its channels' true peaks (its
// own true peak where the channels were not measured): null until the file is
// measured. A track of `settings.album` gets the album's gain instead (and
// `album` set), so that the album keeps the levels of its tracks to each other;
// its predicted peak is its own peak moved by that gain.
export function entryGain(entry, settings) {
  if (entry.state !== 'done') return null;
  const peak = entryPeak(entry);
  const album = settings.album;
  if (album && album.ids.has(entry.id)) {
    const shared = albumGain(album, settings);
    if (shared) {
      return {
        gain: shared.gain, limited: shared.limited, album: true,
        predictedPeak: peak === null ? null : round6(peak + shared.gain),
        peakUnknown: shared.peakUnknown || peak === null,
      };
    }
  }
  return gainFor(entry.lufs, peak, settings.target, settings.ceiling);
}

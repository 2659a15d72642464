// An album: several tracks measured as one programme. Its loudness gates the
// gating blocks of every track together, as the meter gates the blocks of
// one file (BS.1770): the service lists each track's blocks that passed the
// absolute gate (-70 LUFS) as loudness; here they are turned back into mean
// squares, gated 10 LU under the power mean of all of them, and the mean of
// those above the gate is the album's loudness. So a quiet track weighs by
// its length and level, a silent one adds nothing, and the result is never
// the mean of the tracks' figures. The album's peak is the highest of its
// tracks' highest true peaks. Pure.
import { entryPeak } from './dynamics.js';

const RELATIVE_GATE = -10;  // LU under the power mean of the blocks

// Loudness (LUFS) and mean square, as the meter converts them.
export const loudnessToEnergy = (lufs) => 10 ** ((lufs + 0.691) / 10);
export const energyToLoudness = (energy) => 10 * Math.log10(energy) - 0.691;

// Each list's blocks as mean squares, converted once per list.
const energiesOf = new WeakMap();
function energies(blocks) {
  let known = energiesOf.get(blocks);
  if (!known) {
    known = Float64Array.from(blocks, loudnessToEnergy);
    energiesOf.set(blocks, known);
  }
  return known;
}

// The loudness in LUFS of the block lists (arrays of block loudness in LUFS)
// gated together; null when there is no block.
export function gatedLoudness(blockLists) {
  let sum = 0;
  let count = 0;
  for (const blocks of blockLists) {
    for (const e of energies(blocks)) sum += e;
    count += blocks.length;
  }
  if (count === 0) return null;
  const gate = (sum / count) * 10 ** (RELATIVE_GATE / 10);
  let gated = 0;
  let above = 0;
  for (const blocks of blockLists) {
    for (const e of energies(blocks)) {
      if (e >= gate) { gated += e; above++; }
    }
  }
  return above ? energyToLoudness(gated / above) : null;
}

// The album's tracks among `entries`, measured or not: the picked ones when
// two or more are picked (`picked`, a Set of ids, or null), else all of them.
export function albumTracks(entries, picked) {
  return picked && picked.size >= 2 ? entries.filter((e) => picked.has(e.id)) : entries;
}

// The tracks (albumTracks) that make the album's levels: those measured with
// their gating blocks.
export function albumMembers(entries, picked) {
  return albumTracks(entries, picked).filter((e) => e.state === 'done' && Array.isArray(e.gatingBlocks));
}

// The album of `members` (from albumMembers): {ids, count, lufs, peak}, lufs
// in LUFS (null when no block of any track passes the gates, as for
// silence), peak in dBTP (null when no track has a true peak). null for no member.
export function albumLevels(members) {
  if (!members.length) return null;
  let peak = null;
  for (const entry of members) {
    const p = entryPeak(entry);
    if (p !== null && (peak === null || p > peak)) peak = p;
  }
  return {
    ids: new Set(members.map((e) => e.id)),
    count: members.length,
    lufs: gatedLoudness(members.map((e) => e.gatingBlocks)),
    peak,
  };
}

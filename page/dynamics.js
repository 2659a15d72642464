// What follows from a file's measured values: its highest true peak (the
// highest channel's when the channels were measured, else the file's), the
// one peak the page shows, holds the gain down by and checks deliveries
// against, and its peak-to-loudness ratio. Pure.

const round2 = (x) => Math.round(x * 100) / 100 + 0;

// The highest of the channels' true peaks, else `truePeak`; null when neither is known.
export function highestTruePeak(truePeak, channelTruePeaks) {
  const known = (channelTruePeaks || []).filter((v) => typeof v === 'number' && Number.isFinite(v));
  if (known.length) return Math.max(...known);
  return typeof truePeak === 'number' && Number.isFinite(truePeak) ? truePeak : null;
}

// PLR (LU): the highest true peak minus the integrated loudness, to two decimals; null when either is unknown.
export function peakToLoudness(lufs, truePeak, channelTruePeaks) {
  const peak = highestTruePeak(truePeak, channelTruePeaks);
  if (peak === null || typeof lufs !== 'number' || !Number.isFinite(lufs)) return null;
  return round2(peak - lufs);
}

// The same for a file of the batch: null until it is measured. entryPeak is
// the one true peak of a file that every module goes by.
export function entryPeak(entry) {
  return entry.state === 'done' ? highestTruePeak(entry.truePeak, entry.channelTruePeaks) : null;
}

export function entryPlr(entry) {
  return entry.state === 'done' ? peakToLoudness(entry.lufs, entry.truePeak, entry.channelTruePeaks) : null;
}

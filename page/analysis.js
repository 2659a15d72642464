// A measuring answer of the service (/analyse and /measure-local-file answer
// alike) read into the values the page keeps for a file: integrated loudness
// and true peak, the loudness range, the highest momentary and short-term
// loudness, the short-term series, each channel's true peak, where the true
// peak lies and whether it lies where the file's end meets its start, whether
// the true peak was oversampled or is the sample peak, and the loudness of its
// gating blocks (for albums). Pure. An answer without a readable loudness is
// refused (null); any other value that is missing or not understood is null.
// Answers from before the service said how it found the peak and where it
// wraps lack those two fields: their peak was oversampled, and no peak wraps.

const numberOrNull = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : null);

// {step, values} of the short-term series, or null: value i is the loudness
// of the 3 s window ending at (i + 1) * step seconds, null below -70 LUFS.
function readSeries(series) {
  if (!series || typeof series !== 'object' || !Array.isArray(series.values)) return null;
  const step = numberOrNull(series.step);
  if (step === null || step <= 0) return null;
  return { step, values: series.values.map(numberOrNull) };
}

function readChannelPeaks(peaks) {
  if (!Array.isArray(peaks) || peaks.length === 0) return null;
  return peaks.map(numberOrNull);
}

// The gating blocks' loudness in LUFS, or null when any is not a number.
function readBlocks(blocks) {
  if (!Array.isArray(blocks) || !blocks.every((b) => numberOrNull(b) !== null)) return null;
  return blocks;
}

const PEAK_KINDS = ['oversampled', 'sample'];

// How the true peak was found: 'oversampled' (between the samples), 'sample'
// (the sample peak stands in, and the true peak may be higher), or null
// without a true peak or for a kind not understood.
function readPeakKind(body, truePeak) {
  if (truePeak === null) return null;
  if (!('true_peak_kind' in body)) return 'oversampled';
  return PEAK_KINDS.includes(body.true_peak_kind) ? body.true_peak_kind : null;
}

// The page's reading of `body`, the parsed JSON of a successful answer.
export function readMeasurement(body) {
  if (!body || typeof body !== 'object' || body.success !== true) return null;
  if (numberOrNull(body.lufs) === null) return null;
  if (!(body.true_peak === null || typeof body.true_peak === 'number')) return null;
  const position = numberOrNull(body.true_peak_position);
  const truePeak = numberOrNull(body.true_peak);
  const truePeakPosition = position !== null && position >= 0 ? position : null;
  return {
    lufs: body.lufs,
    truePeak,
    truePeakKind: readPeakKind(body, truePeak),
    loudnessRange: numberOrNull(body.loudness_range),
    maxMomentary: numberOrNull(body.max_momentary),
    maxShortTerm: numberOrNull(body.max_short_term),
    shortTerm: readSeries(body.short_term),
    channelTruePeaks: readChannelPeaks(body.channel_true_peaks),
    truePeakPosition,
    // Whether the highest true peak lies between the last sample and the first.
    truePeakWraps: truePeakPosition !== null && body.true_peak_wraps === true,
    gatingBlocks: readBlocks(body.gating_blocks),
  };
}

// The fields of a file that hold what readMeasurement gives, all unknown.
export const NOT_MEASURED = Object.freeze({
  lufs: null, truePeak: null, truePeakKind: null, loudnessRange: null, maxMomentary: null, maxShortTerm: null,
  shortTerm: null, channelTruePeaks: null, truePeakPosition: null, truePeakWraps: false, gatingBlocks: null,
});

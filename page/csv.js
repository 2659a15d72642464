// The table as CSV text: one line per file in the order shown, numbers with
// two decimals, names that a spreadsheet would run as formulas written as
// text; every measured value (the short-term series aside), when a delivery
// is chosen its check as the file is and as played normalised, and last how
// the true peak was found ("oversampled", or "sample" for the sample peak).
// The columns are tavrel-measure's --csv columns, in its order. Pure.
import { deliveryById, entryDelivery } from './delivery.js';
import { entryPlr } from './dynamics.js';
import { entryGain } from './gain.js';

export function csvField(value) {
  const s = String(value);
  return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

// A name a spreadsheet would run as a formula is written as text.
export function csvText(value) {
  return /^[=+\-@\t\r]/.test(value) ? `'${value}` : value;
}

export const CSV_COLUMNS = Object.freeze([
  'name', 'lufs', 'true_peak_dbtp', 'gain_db', 'predicted_peak_dbtp', 'gain_limited',
  'target_lufs', 'ceiling_dbtp', 'status',
  'loudness_range_lu', 'max_momentary_lufs', 'max_short_term_lufs', 'plr_lu',
  'channel_true_peaks_dbtp', 'true_peak_position_s', 'delivery', 'delivery_as_is', 'delivery_normalised',
  'true_peak_kind',
]);

const fixed = (digits) => (x) => {
  if (x === null || x === undefined) return '';
  const s = x.toFixed(digits);
  return Number(s) === 0 ? (0).toFixed(digits) : s;
};
const num = fixed(2);
const seconds = fixed(3);

// "pass", or the verdict and its reasons: "fail: too loud by 1.4 LU; true peak unknown".
const checkField = (check) => (check.verdict === 'pass' ? 'pass' : `${check.verdict}: ${check.problems.join('; ')}`);

// `entries` in the order shown; `settings` holds the target, the ceiling and
// the chosen delivery's id (deliveryId, or null).
export function buildCsv(entries, settings) {
  const delivery = deliveryById(settings.deliveryId);
  const lines = [CSV_COLUMNS.join(',')];
  for (const entry of entries) {
    const c = entryGain(entry, settings);
    const check = entryDelivery(entry, delivery, settings);
    const status = entry.state === 'failed' ? `failed: ${entry.error}` : entry.state === 'done' ? 'measured' : entry.state;
    const measured = (x) => (c ? x : '');
    lines.push([
      csvField(csvText(entry.name)),
      measured(num(entry.lufs)),
      // The file's true peak as measured (its loudest channel's); the gain,
      // the new peak, the PLR and the check go by the highest channel's.
      measured(num(entry.truePeak)),
      measured(num(c && c.gain)),
      measured(num(c && c.predictedPeak)),
      measured(c && (c.limited ? 'yes' : c.peakUnknown ? 'unknown' : 'no')),
      num(settings.target),
      num(settings.ceiling),
      csvField(status),
      measured(num(entry.loudnessRange)),
      measured(num(entry.maxMomentary)),
      measured(num(entry.maxShortTerm)),
      measured(num(entryPlr(entry))),
      measured(entry.channelTruePeaks ? entry.channelTruePeaks.map(num).join(';') : ''),
      measured(seconds(entry.truePeakPosition)),
      delivery ? csvField(delivery.name) : '',
      check ? csvField(checkField(check.asIs)) : '',
      check ? csvField(checkField(check.normalised)) : '',
      measured(entry.truePeakKind || ''),
    ].join(','));
  }
  return lines.join('\r\n') + '\r\n';
}

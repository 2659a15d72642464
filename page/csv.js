// The table as CSV text: one line per file in the order shown, numbers with
// two decimals, names that a spreadsheet would run as formulas written as
// text. Pure.
import { entryGain } from './gain.js';

export function csvField(value) {
  const s = String(value);
  return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

// A name a spreadsheet would run as a formula is written as text.
export function csvText(value) {
  return /^[=+\-@\t\r]/.test(value) ? `'${value}` : value;
}

// `entries` in the order shown; `settings` holds the target and the ceiling.
export function buildCsv(entries, settings) {
  const num = (x) => (x === null || x === undefined ? '' : (Number(x.toFixed(2)) === 0 ? '0.00' : x.toFixed(2)));
  const lines = [['name', 'lufs', 'true_peak_dbtp', 'gain_db', 'predicted_peak_dbtp', 'gain_limited',
    'target_lufs', 'ceiling_dbtp', 'status'].join(',')];
  for (const entry of entries) {
    const c = entryGain(entry, settings);
    const status = entry.state === 'failed' ? `failed: ${entry.error}` : entry.state === 'done' ? 'measured' : entry.state;
    lines.push([
      csvField(csvText(entry.name)),
      c ? num(entry.lufs) : '',
      c ? num(entry.truePeak) : '',
      c ? num(c.gain) : '',
      c ? num(c.predictedPeak) : '',
      c ? (c.limited ? 'yes' : c.peakUnknown ? 'unknown' : 'no') : '',
      num(settings.target),
      num(settings.ceiling),
      csvField(status),
    ].join(','));
  }
  return lines.join('\r\n') + '\r\n';
}

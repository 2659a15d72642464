// Delivery checks: the loudness and true-peak rules of common deliveries, and
// whether a file meets one, with the reasons when it does not, for its values
// as they are and for the result as played normalised (the gain rule's gain
// applied to its loudness and to its highest true peak). A peak that is only
// the sample peak neither passes nor fails the true-peak limit. Pure.
import { entryPeak } from './dynamics.js';
import { fmtNumber } from './format.js';
import { entryGain } from './gain.js';

// target and tolerance in `unit` and `toleranceUnit`, peakLimit in dBTP.
// `toleranceOurs`: the delivery names no tolerance; the one here is ours.
export const DELIVERIES = Object.freeze([
  { id: 'ebu-r128', name: 'EBU R128', target: -23, tolerance: 0.5, peakLimit: -1, unit: 'LUFS', toleranceUnit: 'LU' },
  { id: 'ebu-r128-live', name: 'EBU R128 live', target: -23, tolerance: 1, peakLimit: -1, unit: 'LUFS', toleranceUnit: 'LU' },
  { id: 'atsc-a85', name: 'ATSC A/85', target: -24, tolerance: 2, peakLimit: -2, unit: 'LKFS', toleranceUnit: 'dB' },
  { id: 'apple-podcasts', name: 'Apple Podcasts', target: -16, tolerance: 1, peakLimit: -1, unit: 'LUFS', toleranceUnit: 'dB' },
  { id: 'streaming-music', name: 'Streaming music', target: -14, tolerance: 1, peakLimit: -1, unit: 'LUFS', toleranceUnit: 'LU', toleranceOurs: true },
].map((d) => Object.freeze(d)));

export function deliveryById(id) {
  return DELIVERIES.find((d) => d.id === id) || null;
}

const round2 = (x) => Math.round(x * 100) / 100 + 0;

// A margin with one decimal, or two where one would read 0.0.
function fmtMargin(x) {
  return x < 0.05 ? x.toFixed(2) : x.toFixed(1);
}

// Why the true-peak limit cannot be checked against a sample peak.
export const NOT_OVERSAMPLED = 'the true peak was not oversampled';

// Whether integrated loudness `lufs` and highest true peak `peak` (dBTP or
// null) meet `delivery`: {verdict: 'pass' | 'fail' | 'unknown', problems}.
// A loudness on the edge of the tolerance passes, as does a peak at the
// limit; values are compared to two decimals, as the service gives them.
// `peakKind` 'sample' says the peak is the sample peak, which the true peak
// may exceed: under the limit it tells nothing, as without a peak; over the
// limit the true peak is over it too, by at least as much.
export function checkLevels(delivery, lufs, peak, peakKind = 'oversampled') {
  const problems = [];
  const over = round2(lufs - (delivery.target + delivery.tolerance));
  const under = round2(delivery.target - delivery.tolerance - lufs);
  if (over > 0) problems.push(`too loud by ${fmtMargin(over)} ${delivery.toleranceUnit}`);
  else if (under > 0) problems.push(`too quiet by ${fmtMargin(under)} ${delivery.toleranceUnit}`);
  const peakKnown = typeof peak === 'number' && Number.isFinite(peak);
  const lowerBound = peakKind === 'sample';
  let peakChecked = peakKnown && !lowerBound;
  if (peakKnown) {
    const excess = round2(peak - delivery.peakLimit);
    if (excess > 0) {
      problems.push(`true peak over the limit by ${lowerBound ? 'at least ' : ''}${fmtMargin(excess)} dB`);
      peakChecked = true;
    }
  }
  const verdict = problems.length ? 'fail' : peakChecked ? 'pass' : 'unknown';
  if (!peakKnown) problems.push('true peak unknown');
  else if (!peakChecked) problems.push(NOT_OVERSAMPLED);
  return { verdict, problems };
}

// The check of a file of the batch under `settings` ({target, ceiling}): as
// it is, and as played normalised; null until it is measured or without a delivery.
export function entryDelivery(entry, delivery, settings) {
  if (!delivery || entry.state !== 'done') return null;
  const peak = entryPeak(entry);
  const { gain } = entryGain(entry, settings);
  return {
    asIs: checkLevels(delivery, entry.lufs, peak, entry.truePeakKind),
    normalised: checkLevels(delivery, entry.lufs + gain, peak === null ? null : peak + gain, entry.truePeakKind),
  };
}

// "passes", "fails: too loud by 1.4 LU", "cannot tell: true peak unknown",
// "cannot tell: the true peak was not oversampled".
export function verdictText(check) {
  if (check.verdict === 'pass') return 'passes';
  return `${check.verdict === 'fail' ? 'fails' : 'cannot tell'}: ${check.problems.join(', ')}`;
}

// What `delivery` asks, in a sentence.
export function describeDelivery(delivery) {
  const tolerance = `±${fmtNumber(delivery.tolerance, delivery.tolerance % 1 ? 1 : 0)} ${delivery.toleranceUnit}`;
  const loudness = `${fmtNumber(delivery.target, 0)} ${delivery.unit} ${tolerance}`;
  const ours = delivery.toleranceOurs ? ` (the services name no tolerance: ${tolerance} is Tavrel's choice)` : '';
  return `${delivery.name}: integrated loudness ${loudness}${ours}, true peak at most ${fmtNumber(delivery.peakLimit, 0)} dBTP in every channel.`;
}

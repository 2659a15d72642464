// The order of the files: by any column, either way, with unknown values last
// in both directions and the order added breaking ties. Pure.
import { deliveryById, entryDelivery } from './delivery.js';
import { entryPeak, entryPlr } from './dynamics.js';
import { entryGain } from './gain.js';

const STATE_ORDER = { failed: 0, waiting: 1, measuring: 2, done: 3 };
const VERDICT_ORDER = { fail: 0, unknown: 1, pass: 2 };

// The value of `entry` in column `key`; null or undefined when not known.
export function sortValue(entry, key, settings) {
  switch (key) {
    case 'index': return entry.index;
    case 'name': return entry.name;
    case 'duration': return entry.info.duration;
    case 'channels': return entry.info.channels;
    case 'rate': return entry.info.rate;
    case 'lufs': return entry.state === 'done' ? entry.lufs : null;
    case 'truePeak': return entryPeak(entry);
    case 'gain': { const c = entryGain(entry, settings); return c ? c.gain : null; }
    case 'predicted': { const c = entryGain(entry, settings); return c ? c.predictedPeak : null; }
    case 'lra': return entry.state === 'done' ? entry.loudnessRange : null;
    case 'maxShortTerm': return entry.state === 'done' ? entry.maxShortTerm : null;
    case 'plr': return entryPlr(entry);
    case 'checkAsIs':
    case 'checkNormalised': {
      const check = entryDelivery(entry, deliveryById(settings.deliveryId), settings);
      return check ? VERDICT_ORDER[(key === 'checkAsIs' ? check.asIs : check.normalised).verdict] : null;
    }
    case 'state': return STATE_ORDER[entry.state];
    default: return null;
  }
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

// A sorted copy of `entries` by `sort` ({key, dir: 1 or -1}); gains and
// delivery checks follow `settings` ({target, ceiling, deliveryId}).
export function sortEntries(entries, { key, dir }, settings) {
  return entries.slice().sort((a, b) => {
    const va = sortValue(a, key, settings);
    const vb = sortValue(b, key, settings);
    const missA = va === null || va === undefined || (typeof va === 'number' && !Number.isFinite(va));
    const missB = vb === null || vb === undefined || (typeof vb === 'number' && !Number.isFinite(vb));
    if (missA !== missB) return missA ? 1 : -1;  // unknown values last, either direction
    let c = 0;
    if (!missA) c = typeof va === 'string' ? collator.compare(va, vb) : va - vb;
    if (c === 0) return a.index - b.index;
    return c * dir;
  });
}

// The order of the table, imported from the page's module: every column both
// ways, unknown values last in either direction, the order added breaking
// ties, names in natural order.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { sortEntries } from '../../page/sorting.js';

const settings = { target: -14, ceiling: -1 };
const row = (index, name, state, lufs, truePeak, info = {}) => ({
  index, name, state, lufs, truePeak, info: { duration: null, channels: null, rate: null, ...info },
});

// Gains under the settings: a +9, b -8, c +2 (limited, predicted -1), e +4 (no true peak).
const ENTRIES = [
  row(1, 'a quiet.wav', 'done', -23, -20, { duration: 3, channels: 1, rate: 48000 }),
  row(2, 'B loud.wav', 'done', -6, -6, { duration: 10.5, channels: 2, rate: 44100 }),
  row(3, 'c limited.wav', 'done', -20, -3, { duration: 3, channels: 2, rate: 96000 }),
  row(4, 'd failed.wav', 'failed', null, null),
  row(5, 'e no peak.wav', 'done', -18, null, { duration: 1, channels: 6 }),
  row(6, 'f waiting.wav', 'waiting', null, null),
  row(7, 'g measuring.wav', 'measuring', null, null, { duration: 2, channels: 1, rate: 8000 }),
];

describe('sorting', () => {
  it('orders by each column, ascending and descending, with unknown values last', () => {
    // [key, ascending indexes, descending indexes]
    const cases = [
      ['index', [1, 2, 3, 4, 5, 6, 7], [7, 6, 5, 4, 3, 2, 1]],
      ['name', [1, 2, 3, 4, 5, 6, 7], [7, 6, 5, 4, 3, 2, 1]],
      ['duration', [5, 7, 1, 3, 2, 4, 6], [2, 1, 3, 7, 5, 4, 6]],
      ['channels', [1, 7, 2, 3, 5, 4, 6], [5, 2, 3, 1, 7, 4, 6]],
      ['rate', [7, 2, 1, 3, 4, 5, 6], [3, 1, 2, 7, 4, 5, 6]],
      ['lufs', [1, 3, 5, 2, 4, 6, 7], [2, 5, 3, 1, 4, 6, 7]],
      ['truePeak', [1, 2, 3, 4, 5, 6, 7], [3, 2, 1, 4, 5, 6, 7]],
      ['gain', [2, 3, 5, 1, 4, 6, 7], [1, 5, 3, 2, 4, 6, 7]],
      ['predicted', [2, 1, 3, 4, 5, 6, 7], [3, 1, 2, 4, 5, 6, 7]],
      ['state', [4, 6, 7, 1, 2, 3, 5], [1, 2, 3, 5, 7, 6, 4]],
    ];
    for (const [key, up, down] of cases) {
      assert.deepEqual(sortEntries(ENTRIES, { key, dir: 1 }, settings).map((e) => e.index), up, `${key} ascending`);
      assert.deepEqual(sortEntries(ENTRIES, { key, dir: -1 }, settings).map((e) => e.index), down, `${key} descending`);
    }
  });

  it('orders by the dynamics columns and by the delivery checks, unknown values last', () => {
    const more = (entry, fields) => ({ ...entry, ...fields });
    const entries = [
      more(row(1, 'a.wav', 'done', -23, -20), { loudnessRange: 7.5, maxShortTerm: -19, channelTruePeaks: null }),
      more(row(2, 'b.wav', 'done', -21, -3), { loudnessRange: 2, maxShortTerm: -15, channelTruePeaks: [-3, 1.5] }),
      more(row(3, 'c.wav', 'done', -23.2, -2), { loudnessRange: null, maxShortTerm: null, channelTruePeaks: null }),
      more(row(4, 'd.wav', 'done', -30, null), { loudnessRange: 12, maxShortTerm: -25, channelTruePeaks: null }),
      more(row(5, 'e.wav', 'failed', null, null), {}),
    ];
    const ebu = { target: -23, ceiling: -1, deliveryId: 'ebu-r128' };
    // PLR: a 3, b 22.5 (its highest channel), c 21.2, d unknown.
    // EBU R128 as is: a pass, b fail (its higher channel at +1.5), c pass, d fail;
    // normalised (gain -2.5 for b, held down by that channel to the ceiling, and
    // +7 for d): a pass, b pass, c pass, d unknown.
    const cases = [
      // The true peak column holds each file's highest channel: b's +1.5.
      ['truePeak', [1, 3, 2, 4, 5]],
      ['lra', [2, 1, 4, 3, 5]],
      ['maxShortTerm', [4, 1, 2, 3, 5]],
      ['plr', [1, 3, 2, 4, 5]],
      ['checkAsIs', [2, 4, 1, 3, 5]],
      ['checkNormalised', [4, 1, 2, 3, 5]],
    ];
    for (const [key, up] of cases) {
      assert.deepEqual(sortEntries(entries, { key, dir: 1 }, ebu).map((e) => e.index), up, `${key} ascending`);
    }
    assert.deepEqual(sortEntries(entries, { key: 'plr', dir: -1 }, ebu).map((e) => e.index), [2, 3, 1, 4, 5]);
    // Without a delivery the checks know nothing: the order added.
    const none = { target: -23, ceiling: -1, deliveryId: null };
    assert.deepEqual(sortEntries(entries, { key: 'checkAsIs', dir: -1 }, none).map((e) => e.index), [1, 2, 3, 4, 5]);
  });

  it('follows the target and the ceiling for gains', () => {
    // Under a -1 dBTP ceiling and a -30 LUFS target every gain is negative and none is limited.
    const order = sortEntries(ENTRIES, { key: 'gain', dir: 1 }, { target: -30, ceiling: -1 }).map((e) => e.index);
    assert.deepEqual(order, [2, 5, 3, 1, 4, 6, 7]);
  });

  it('orders names as people read them: numbers by value, case and accents aside', () => {
    const names = ['Track 10.wav', 'track 2.wav', 'Track 1.wav', 'émile 3.wav', 'Emile 2.wav', 'zebra.wav'];
    const entries = names.map((name, i) => row(i + 1, name, 'waiting', null, null));
    assert.deepEqual(sortEntries(entries, { key: 'name', dir: 1 }, settings).map((e) => e.name),
      ['Emile 2.wav', 'émile 3.wav', 'Track 1.wav', 'track 2.wav', 'Track 10.wav', 'zebra.wav']);
  });

  it('leaves the given list as it was', () => {
    const copy = ENTRIES.slice();
    sortEntries(ENTRIES, { key: 'lufs', dir: -1 }, settings);
    assert.deepEqual(ENTRIES, copy);
  });
});

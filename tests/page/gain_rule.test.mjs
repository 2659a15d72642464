// The gain rule, imported from the page's own module: a table of files
// against targets and ceilings, the rule applied to rows of the batch (held
// down by their highest channel), and what it refuses.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { entryGain, gainFor } from '../../page/gain.js';

describe('gain rule', () => {
  it('brings each file to the target unless its true peak would pass the ceiling', () => {
    // [case, lufs, truePeak, target, ceiling, gain, limited, predictedPeak, peakUnknown]
    const cases = [
      ['quiet file, room to spare', -23.01, -20, -14, -1, 9.01, false, -10.99, false],
      ['loud file turned down', -6, -6, -14, -1, -8, false, -14, false],
      ['peak would pass the ceiling', -20, -3, -14, -1, 2, true, -1, false],
      ['exactly at the ceiling is allowed', -20, -7, -14, -1, 6, false, -1, false],
      ['peak already above the ceiling, turned down enough anyway', -8, 0.5, -14, -1, -6, false, -5.5, false],
      ['peak above the ceiling and too quiet: gain turns negative', -15, 0.2, -14, -1, -1.2, true, -1, false],
      ['EBU R 128 target with a -2 dBTP ceiling', -30, -10, -23, -2, 7, false, -3, false],
      ['no true peak: plain gain, marked', -20, null, -14, -1, 6, false, null, true],
      ['no true peak, turning down', -9.5, null, -16, -1, -6.5, false, null, true],
      ['a true peak of -Infinity counts as none', -40, -Infinity, -14, -1, 26, false, null, true],
      ['already at the target', -14, -4, -14, -1, 0, false, -4, false],
      ['rounding leaves no negative zero', -13.9999999, -4, -14, -1, 0, false, -4, false],
    ];
    for (const [name, lufs, truePeak, target, ceiling, gain, limited, predictedPeak, peakUnknown] of cases) {
      const r = gainFor(lufs, truePeak, target, ceiling);
      assert.ok(Math.abs(r.gain - gain) < 1e-9, `${name}: gain ${r.gain}, expected ${gain}`);
      assert.ok(!Object.is(r.gain, -0), `${name}: gain is -0`);
      assert.equal(r.limited, limited, `${name}: limited`);
      assert.equal(r.peakUnknown, peakUnknown, `${name}: peakUnknown`);
      if (predictedPeak === null) assert.equal(r.predictedPeak, null, `${name}: predicted peak`);
      else assert.ok(Math.abs(r.predictedPeak - predictedPeak) < 1e-9, `${name}: predicted ${r.predictedPeak}, expected ${predictedPeak}`);
      if (!r.peakUnknown) assert.ok(r.predictedPeak <= ceiling + 1e-9, `${name}: stays at or below the ceiling`);
    }
  });

  it('refuses a loudness, target or ceiling that is not a finite number', () => {
    for (const [lufs, target, ceiling] of [[NaN, -14, -1], [-Infinity, -14, -1], [-20, NaN, -1], [-20, -14, Infinity], [null, -14, -1]]) {
      assert.throws(() => gainFor(lufs, -3, target, ceiling), TypeError, `${lufs}, ${target}, ${ceiling}`);
    }
  });

  it('holds a row of the batch down by its highest channel, else by its own true peak', () => {
    // The file's true peak is its loudest channel's (the largest sample peak);
    // a channel that overshoots more between its samples can be higher.
    // [case, lufs, truePeak, channelTruePeaks, target, ceiling, gain, limited, predictedPeak]
    const cases = [
      ['right channel overshoots more than the left', -20, -3, [-3, -1.5], -14, -1, 0.5, true, -1],
      ['the higher channel limits a gain the loudest would allow', -16, -4, [-4, -2.2], -14, -1, 1.2, true, -1],
      ['a higher channel, still room for the plain gain', -20, -12, [-12, -9], -14, -1, 6, false, -3],
      ['turned down: the new peak is the higher channel’s', -8, -3, [-3, -0.5], -14, -1, -6, false, -6.5],
      ['a higher channel already over the ceiling: turned down to it', -23, -1.5, [-1.5, null, -0.4], -23, -1, -0.6, true, -1],
      ['the loudest channel is the highest', -20, -3, [-3, -3.5], -14, -1, 2, true, -1],
      ['channels not measured: the file’s true peak', -20, -3, null, -14, -1, 2, true, -1],
      ['no channel known: the file’s true peak', -20, -3, [null, null], -14, -1, 2, true, -1],
      ['channels known without the file’s true peak', -20, null, [-6, -4], -14, -1, 3, true, -1],
      ['nothing known: plain gain', -20, null, null, -14, -1, 6, false, null],
    ];
    for (const [name, lufs, truePeak, channelTruePeaks, target, ceiling, gain, limited, predictedPeak] of cases) {
      const r = entryGain({ state: 'done', lufs, truePeak, channelTruePeaks }, { target, ceiling });
      assert.ok(Math.abs(r.gain - gain) < 1e-9, `${name}: gain ${r.gain}, expected ${gain}`);
      assert.equal(r.limited, limited, `${name}: limited`);
      assert.equal(r.peakUnknown, predictedPeak === null, `${name}: peakUnknown`);
      if (predictedPeak === null) assert.equal(r.predictedPeak, null, `${name}: predicted peak`);
      else assert.ok(Math.abs(r.predictedPeak - predictedPeak) < 1e-9, `${name}: predicted ${r.predictedPeak}, expected ${predictedPeak}`);
      // No known peak, the file's or a channel's, passes the ceiling at this gain.
      for (const peak of [truePeak, ...(channelTruePeaks || [])].filter((v) => v !== null)) {
        assert.ok(peak + r.gain <= ceiling + 1e-9, `${name}: ${peak} dBTP at ${r.gain} dB`);
      }
    }
  });

  it('gives a row of the batch its gain once it is measured, and none before', () => {
    const settings = { target: -14, ceiling: -1 };
    const row = (state) => ({ state, lufs: -20, truePeak: -3 });
    assert.deepEqual(entryGain(row('done'), settings), { gain: 2, limited: true, predictedPeak: -1, peakUnknown: false });
    for (const state of ['waiting', 'loading', 'measuring', 'failed']) assert.equal(entryGain(row(state), settings), null, state);
  });
});

// What the page keeps of a measuring answer and what follows from it,
// imported from the page's modules: measuring answers read whole,
// values not understood left unknown, answers from before the service said
// how it found the true peak read as oversampled and not wrapping, answers
// without a loudness refused;
// the highest true peak and the peak-to-loudness ratio.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { NOT_MEASURED, readMeasurement } from '../../page/analysis.js';
import { entryPlr, highestTruePeak, peakToLoudness } from '../../page/dynamics.js';

// An answer that gives only the loudness and the true peak.
const BARE = { filename: 'a.wav', lufs: -23.01, true_peak: -20, success: true };
const ANALYSE = {
  ...BARE,
  loudness_range: 5.25, max_momentary: -18.4, max_short_term: -19.9,
  short_term: { step: 1, values: [null, -24.5, -23.1, -69.99] },
  channel_true_peaks: [-20, -21.33], true_peak_position: 1.2345,
  true_peak_kind: 'sample', true_peak_wraps: true,
  gating_blocks: [-23.004, -22.998, -45.5],
};

describe('reading a measuring answer', () => {
  it('reads answers whole and leaves unknown the members an answer lacks', () => {
    assert.deepEqual(readMeasurement(ANALYSE), {
      lufs: -23.01, truePeak: -20, truePeakKind: 'sample', loudnessRange: 5.25, maxMomentary: -18.4, maxShortTerm: -19.9,
      shortTerm: { step: 1, values: [null, -24.5, -23.1, -69.99] },
      channelTruePeaks: [-20, -21.33], truePeakPosition: 1.2345, truePeakWraps: true, gatingBlocks: [-23.004, -22.998, -45.5],
    });
    // An answer without the peak's kind and wrapping (/upload's, or an older
    // service's) found its true peak by oversampling.
    assert.deepEqual(readMeasurement(BARE), { ...NOT_MEASURED, lufs: -23.01, truePeak: -20, truePeakKind: 'oversampled' });
    // Every member null, as a very short or silent file may give.
    const nulls = { ...BARE, true_peak: null, loudness_range: null, max_momentary: null, max_short_term: null,
      short_term: { step: 1, values: [] }, channel_true_peaks: [null, null], true_peak_position: null,
      true_peak_kind: null, true_peak_wraps: false };
    assert.deepEqual(readMeasurement(nulls), { ...NOT_MEASURED, lufs: -23.01,
      shortTerm: { step: 1, values: [] }, channelTruePeaks: [null, null] });
  });

  it('leaves unknown what it does not understand, member by member', () => {
    // [member, value given, field, value kept]
    const cases = [
      ['loudness_range', '5.2', 'loudnessRange', null],
      ['max_momentary', {}, 'maxMomentary', null],
      ['max_short_term', true, 'maxShortTerm', null],
      ['short_term', [1, 2], 'shortTerm', null],
      ['short_term', { step: 0, values: [-20] }, 'shortTerm', null],
      ['short_term', { step: -1, values: [-20] }, 'shortTerm', null],
      ['short_term', { step: '1', values: [-20] }, 'shortTerm', null],
      ['short_term', { step: 1 }, 'shortTerm', null],
      ['short_term', { step: 2, values: [-20, 'loud', {}, -21] }, 'shortTerm', { step: 2, values: [-20, null, null, -21] }],
      ['channel_true_peaks', -3, 'channelTruePeaks', null],
      ['channel_true_peaks', [], 'channelTruePeaks', null],
      ['channel_true_peaks', [-3, 'x'], 'channelTruePeaks', [-3, null]],
      ['true_peak_position', -0.5, 'truePeakPosition', null],
      ['true_peak_position', '1', 'truePeakPosition', null],
      ['true_peak_position', 0, 'truePeakPosition', 0],
      ['gating_blocks', -23, 'gatingBlocks', null],
      ['gating_blocks', [-23, null], 'gatingBlocks', null],
      ['gating_blocks', [-23, '-24'], 'gatingBlocks', null],
      ['gating_blocks', [], 'gatingBlocks', []],
      ['true_peak_kind', 'oversampled', 'truePeakKind', 'oversampled'],
      ['true_peak_kind', null, 'truePeakKind', null],
      ['true_peak_kind', 'Sample', 'truePeakKind', null],
      ['true_peak_wraps', false, 'truePeakWraps', false],
      ['true_peak_wraps', 'true', 'truePeakWraps', false],
      ['true_peak_wraps', 1, 'truePeakWraps', false],
      ['true_peak_wraps', null, 'truePeakWraps', false],
    ];
    for (const [member, given, field, kept] of cases) {
      const read = readMeasurement({ ...ANALYSE, [member]: given });
      assert.deepEqual(read[field], kept, `${member}: ${JSON.stringify(given)}`);
      assert.equal(read.lufs, -23.01);
    }
  });

  it('knows no kind of a true peak that is not there, and no wrapping of a peak without a position', () => {
    // [true_peak, true_peak_kind, true_peak_position, true_peak_wraps, truePeakKind, truePeakWraps]
    const cases = [
      [null, 'oversampled', null, false, null, false],
      [null, undefined, null, undefined, null, false],
      [-20, 'sample', null, true, 'sample', false],
      [-20, 'sample', -1, true, 'sample', false],
    ];
    for (const [peak, kind, position, wraps, readKind, readWraps] of cases) {
      const body = { ...BARE, true_peak: peak, true_peak_position: position };
      if (kind !== undefined) body.true_peak_kind = kind;
      if (wraps !== undefined) body.true_peak_wraps = wraps;
      const read = readMeasurement(body);
      assert.deepEqual([read.truePeakKind, read.truePeakWraps], [readKind, readWraps], JSON.stringify(body));
    }
  });

  it('refuses an answer without a loudness it can read', () => {
    const cases = [null, 'text', [], { ...ANALYSE, success: false }, { ...ANALYSE, success: 'true' },
      { ...ANALYSE, lufs: null }, { ...ANALYSE, lufs: '-23' }, { ...ANALYSE, true_peak: '-1' }, (({ lufs, ...rest }) => rest)(ANALYSE)];
    for (const body of cases) assert.equal(readMeasurement(body), null, JSON.stringify(body));
  });
});

describe('peaks and PLR', () => {
  it('takes the highest channel true peak, else the file true peak', () => {
    // [truePeak, channelTruePeaks, highest]
    const cases = [
      [-1, [-1, -3], -1],
      [-1, [-3, -0.5], -0.5],
      [-1, [null, -4], -4],
      [-1, [null, null], -1],
      [-1, [], -1],
      [-1, null, -1],
      [null, null, null],
      [null, [-2], -2],
      [-Infinity, undefined, null],
    ];
    for (const [truePeak, channels, highest] of cases) {
      assert.equal(highestTruePeak(truePeak, channels), highest, `${truePeak}, ${JSON.stringify(channels)}`);
    }
  });

  it('gives PLR as the highest true peak minus the integrated loudness, to two decimals', () => {
    // [lufs, truePeak, channelTruePeaks, plr]
    const cases = [
      [-23.01, -20, null, 3.01],
      [-14, -1, [-1.5, -1], 13],
      [-9.5, 0.3, null, 9.8],
      [-20.11, -1.2, [-1.2, -0.99], 19.12],
      [-6, -6, null, 0],
      [-3, -4, null, -1],       // a peak below the loudness is not clipped to 0
      [-20, null, null, null],
      [-20, null, [null], null],
    ];
    for (const [lufs, truePeak, channels, plr] of cases) {
      assert.equal(peakToLoudness(lufs, truePeak, channels), plr, `${lufs}, ${truePeak}, ${JSON.stringify(channels)}`);
    }
    assert.equal(entryPlr({ state: 'done', lufs: -23, truePeak: -2, channelTruePeaks: null }), 21);
    assert.equal(entryPlr({ state: 'failed', lufs: -23, truePeak: -2, channelTruePeaks: null }), null);
  });
});

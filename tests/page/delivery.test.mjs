// The delivery check, imported from the page's module: each delivery against
// loudness and true peaks a known margin inside and outside its limits, a
// sample peak that can neither pass nor fail the limit, a file of the batch
// as it is and as played normalised, and the sentences that state each
// delivery.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { checkLevels, DELIVERIES, deliveryById, describeDelivery, entryDelivery, verdictText } from '../../page/delivery.js';

const get = (id) => {
  const d = deliveryById(id);
  assert.ok(d, `delivery ${id}`);
  return d;
};

describe('delivery check', () => {
  it('holds the five deliveries with their targets, tolerances and true-peak limits', () => {
    const table = DELIVERIES.map((d) => [d.id, d.name, d.target, d.tolerance, d.peakLimit, d.unit, d.toleranceUnit]);
    assert.deepEqual(table, [
      ['ebu-r128', 'EBU R128', -23, 0.5, -1, 'LUFS', 'LU'],
      ['ebu-r128-live', 'EBU R128 live', -23, 1, -1, 'LUFS', 'LU'],
      ['atsc-a85', 'ATSC A/85', -24, 2, -2, 'LKFS', 'dB'],
      ['apple-podcasts', 'Apple Podcasts', -16, 1, -1, 'LUFS', 'dB'],
      ['streaming-music', 'Streaming music', -14, 1, -1, 'LUFS', 'LU'],
    ]);
    assert.equal(deliveryById('nothing'), null);
    assert.equal(deliveryById(null), null);
  });

  it('passes values within the limits and fails others with the margin', () => {
    // [delivery, lufs, highest true peak, verdict, problems]
    const cases = [
      ['ebu-r128', -23, -3, 'pass', []],
      ['ebu-r128', -22.5, -1, 'pass', []],                     // both on the edge
      ['ebu-r128', -23.5, -1, 'pass', []],
      ['ebu-r128', -22.49, -1, 'fail', ['too loud by 0.01 LU']],
      ['ebu-r128', -21.1, -3, 'fail', ['too loud by 1.4 LU']],
      ['ebu-r128', -25, -3, 'fail', ['too quiet by 1.5 LU']],
      ['ebu-r128', -23, -0.4, 'fail', ['true peak over the limit by 0.6 dB']],
      ['ebu-r128', -20, 0.5, 'fail', ['too loud by 2.5 LU', 'true peak over the limit by 1.5 dB']],
      ['ebu-r128', -23, -0.99, 'fail', ['true peak over the limit by 0.01 dB']],
      ['ebu-r128-live', -22.1, -1, 'pass', []],
      ['ebu-r128-live', -21.4, -1, 'fail', ['too loud by 0.6 LU']],
      ['ebu-r128-live', -24, -6, 'pass', []],
      ['ebu-r128-live', -24.3, -6, 'fail', ['too quiet by 0.3 LU']],
      ['atsc-a85', -22, -2, 'pass', []],
      ['atsc-a85', -26, -2, 'pass', []],
      ['atsc-a85', -21.5, -3, 'fail', ['too loud by 0.5 dB']],
      ['atsc-a85', -24, -1.5, 'fail', ['true peak over the limit by 0.5 dB']],
      ['atsc-a85', -27.25, -10, 'fail', ['too quiet by 1.3 dB']],
      ['apple-podcasts', -16.9, -1, 'pass', []],
      ['apple-podcasts', -14.5, -1, 'fail', ['too loud by 0.5 dB']],
      ['apple-podcasts', -18.2, -2, 'fail', ['too quiet by 1.2 dB']],
      ['streaming-music', -13, -1, 'pass', []],
      ['streaming-music', -15, -1, 'pass', []],
      ['streaming-music', -9, -0.2, 'fail', ['too loud by 4.0 LU', 'true peak over the limit by 0.8 dB']],
      ['streaming-music', -15.04, -1, 'fail', ['too quiet by 0.04 LU']],
      // Without a true peak the loudness can still fail; else it cannot be told.
      ['ebu-r128', -23, null, 'unknown', ['true peak unknown']],
      ['ebu-r128', -20, null, 'fail', ['too loud by 2.5 LU', 'true peak unknown']],
      ['streaming-music', -14, -Infinity, 'unknown', ['true peak unknown']],
    ];
    for (const [id, lufs, peak, verdict, problems] of cases) {
      assert.deepEqual(checkLevels(get(id), lufs, peak), { verdict, problems }, `${id}, ${lufs} LUFS, ${peak} dBTP`);
    }
  });

  it('cannot tell the true-peak limit of a sample peak under it, fails one over it; the loudness still counts', () => {
    const NOT_OVERSAMPLED = 'the true peak was not oversampled';
    // [lufs, peak, kind, verdict, problems] under EBU R128
    const cases = [
      [-23, -3, 'sample', 'unknown', [NOT_OVERSAMPLED]],
      // The true peak is at least the sample peak.
      [-23, -0.4, 'sample', 'fail', ['true peak over the limit by at least 0.6 dB']],
      [-21.1, -3, 'sample', 'fail', ['too loud by 1.4 LU', NOT_OVERSAMPLED]],
      [-25, 0.5, 'sample', 'fail', ['too quiet by 1.5 LU', 'true peak over the limit by at least 1.5 dB']],
      [-23, null, 'sample', 'unknown', ['true peak unknown']],
      [-23, -3, 'oversampled', 'pass', []],
      [-23, -0.4, 'oversampled', 'fail', ['true peak over the limit by 0.6 dB']],
      // A kind the page did not understand leaves the peak as it was measured.
      [-23, -0.4, null, 'fail', ['true peak over the limit by 0.6 dB']],
    ];
    for (const [lufs, peak, kind, verdict, problems] of cases) {
      assert.deepEqual(checkLevels(get('ebu-r128'), lufs, peak, kind), { verdict, problems }, `${lufs} LUFS, ${peak} dBTP, ${kind}`);
    }
    assert.equal(verdictText(checkLevels(get('ebu-r128'), -23, -3, 'sample')), `cannot tell: ${NOT_OVERSAMPLED}`);
  });

  it('checks a file as it is and as played normalised, with the highest channel true peak', () => {
    const ebu = get('ebu-r128');
    const settings = { target: -23, ceiling: -1 };
    const file = (lufs, truePeak, channelTruePeaks = null, truePeakKind = 'oversampled') =>
      ({ state: 'done', lufs, truePeak, channelTruePeaks, truePeakKind });
    // [case, file, settings, as is (verdict, problems), normalised (verdict, problems)]
    const cases = [
      ['loud file: turned down, it passes', file(-21.1, -3), settings,
        ['fail', ['too loud by 1.4 LU']], ['pass', []]],
      ['quiet file with room: turned up, it passes', file(-30, -12), settings,
        ['fail', ['too quiet by 6.5 LU']], ['pass', []]],
      // The gain stops at the ceiling: +3 dB of the +7 it needs.
      ['quiet file with a high peak: the ceiling holds it down', file(-30, -4), settings,
        ['fail', ['too quiet by 6.5 LU']], ['fail', ['too quiet by 3.5 LU']]],
      ['peak over the limit at the target: the ceiling brings it under', file(-23, -0.4), settings,
        ['fail', ['true peak over the limit by 0.6 dB']], ['fail', ['too quiet by 0.1 LU']]],
      // The file's true peak is its loudest channel's (the largest sample
      // peak); the gain and the check both go by the highest channel.
      ['a channel above the file peak: the gain stops at the ceiling', file(-26, -5, [-5, -3.5]), settings,
        ['fail', ['too quiet by 2.5 LU']], ['pass', []]],
      ['right channel overshoots more than the left: turned up to the ceiling', file(-23.8, -3, [-3, -1.5]), settings,
        ['fail', ['too quiet by 0.3 LU']], ['pass', []]],
      ['a channel over the limit: turned down to it', file(-23, -2, [-2, -0.6]), settings,
        ['fail', ['true peak over the limit by 0.4 dB']], ['pass', []]],
      ['a high channel leaves the file too quiet, with no peak over', file(-30, -8, [-8, -4]), settings,
        ['fail', ['too quiet by 6.5 LU']], ['fail', ['too quiet by 3.5 LU']]],
      ['null channels aside, the highest known one counts', file(-23, -2, [null, -1.2]), settings,
        ['pass', []], ['pass', []]],
      ['no true peak: the loudness still counts', file(-20, null), settings,
        ['fail', ['too loud by 2.5 LU', 'true peak unknown']], ['unknown', ['true peak unknown']]],
      // Only a sample peak: over the limit as it is, it fails; turned down
      // under it, the limit cannot be told, but the loudness can.
      ['a sample peak: the loudness counts, the limit only when passed', file(-21.1, -0.4, null, 'sample'), settings,
        ['fail', ['too loud by 1.4 LU', 'true peak over the limit by at least 0.6 dB']],
        ['unknown', ['the true peak was not oversampled']]],
      // Played at another target, the normalised result is checked as played.
      ['played at the streaming target', file(-23, -10), { target: -14, ceiling: -1 },
        ['pass', []], ['fail', ['too loud by 8.5 LU']]],
    ];
    for (const [name, entry, s, [asIsVerdict, asIsProblems], [normVerdict, normProblems]] of cases) {
      const check = entryDelivery(entry, ebu, s);
      assert.deepEqual(check.asIs, { verdict: asIsVerdict, problems: asIsProblems }, `${name}: as is`);
      assert.deepEqual(check.normalised, { verdict: normVerdict, problems: normProblems }, `${name}: normalised`);
    }
  });

  it('never finds the true peak over the limit as played normalised at the delivery’s own ceiling', () => {
    // [lufs, truePeak (the loudest channel's), channelTruePeaks]
    const files = [
      [-30, -12, [-12, -6.2]], [-25, -3, [-3, -1.5]], [-20, -1.1, [-1.1, -0.3]], [-12, 0.4, [0.4, 1.9]],
      [-40, -20, [-20, null, -18.5]], [-23.2, -2, [-2.7, -2]], [-18, -6, null],
    ];
    for (const delivery of DELIVERIES) {
      const settings = { target: delivery.target, ceiling: delivery.peakLimit };
      for (const [lufs, truePeak, channelTruePeaks] of files) {
        const { normalised } = entryDelivery({ state: 'done', lufs, truePeak, channelTruePeaks }, delivery, settings);
        assert.ok(!normalised.problems.some((p) => p.startsWith('true peak')),
          `${delivery.id}, ${lufs} LUFS, ${JSON.stringify(channelTruePeaks)}: ${normalised.problems}`);
      }
    }
  });

  it('checks nothing before a file is measured or without a delivery', () => {
    const settings = { target: -23, ceiling: -1 };
    for (const state of ['waiting', 'loading', 'measuring', 'failed']) {
      assert.equal(entryDelivery({ state, lufs: null, truePeak: null }, get('ebu-r128'), settings), null, state);
    }
    assert.equal(entryDelivery({ state: 'done', lufs: -23, truePeak: -3 }, null, settings), null);
  });

  it('says each verdict in words', () => {
    assert.equal(verdictText({ verdict: 'pass', problems: [] }), 'passes');
    assert.equal(verdictText({ verdict: 'fail', problems: ['too loud by 1.4 LU', 'true peak over the limit by 0.6 dB'] }),
      'fails: too loud by 1.4 LU, true peak over the limit by 0.6 dB');
    assert.equal(verdictText({ verdict: 'unknown', problems: ['true peak unknown'] }), 'cannot tell: true peak unknown');
  });

  it('states each delivery, and that the streaming tolerance is our choice', () => {
    const M = '\u2212';
    assert.deepEqual(DELIVERIES.map(describeDelivery), [
      `EBU R128: integrated loudness ${M}23 LUFS ±0.5 LU, true peak at most ${M}1 dBTP in every channel.`,
      `EBU R128 live: integrated loudness ${M}23 LUFS ±1 LU, true peak at most ${M}1 dBTP in every channel.`,
      `ATSC A/85: integrated loudness ${M}24 LKFS ±2 dB, true peak at most ${M}2 dBTP in every channel.`,
      `Apple Podcasts: integrated loudness ${M}16 LUFS ±1 dB, true peak at most ${M}1 dBTP in every channel.`,
      `Streaming music: integrated loudness ${M}14 LUFS ±1 LU (the services name no tolerance: ±1 LU is Tavrel's choice), ` +
        `true peak at most ${M}1 dBTP in every channel.`,
    ]);
  });
});

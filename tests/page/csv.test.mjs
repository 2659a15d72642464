// The CSV text of the table, imported from the page's module: fields that
// need quotes, names a spreadsheet would run as formulas, whole tables of
// measured, limited, unmeasured and failed files, every measured value of
// /analyse, the delivery check as the file is and as played normalised, and
// how the true peak was found.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { buildCsv, csvField, csvText } from '../../page/csv.js';

const HEADER = 'name,lufs,true_peak_dbtp,gain_db,predicted_peak_dbtp,gain_limited,target_lufs,ceiling_dbtp,status,' +
  'loudness_range_lu,max_momentary_lufs,max_short_term_lufs,plr_lu,channel_true_peaks_dbtp,true_peak_position_s,' +
  'delivery,delivery_as_is,delivery_normalised,true_peak_kind';
// The fields after `status` of a file whose answer gave only its loudness and true peak, without a delivery:
// only its PLR is known.
const plrOnly = (plr) => `,,,,${plr},,,,,,`;

describe('CSV', () => {
  it('quotes a field only when it holds a comma, a quote or a line break', () => {
    const cases = [
      ['plain.wav', 'plain.wav'],
      ['a, b.wav', '"a, b.wav"'],
      ['say "hi".wav', '"say ""hi"".wav"'],
      ['two\nlines', '"two\nlines"'],
      ['carriage\rreturn', '"carriage\rreturn"'],
      ['', ''],
      [42, '42'],
    ];
    for (const [value, expected] of cases) assert.equal(csvField(value), expected, JSON.stringify(value));
  });

  it('writes a name a spreadsheet would run as a formula as text', () => {
    const cases = [
      ['=SUM(A1).wav', "'=SUM(A1).wav"],
      ['+1.wav', "'+1.wav"],
      ['-3 dB.wav', "'-3 dB.wav"],
      ['@home.wav', "'@home.wav"],
      ['\tindented.wav', "'\tindented.wav"],
      ['\rstart.wav', "'\rstart.wav"],
      ['a=b.wav', 'a=b.wav'],
      ["'quoted.wav", "'quoted.wav"],
      ['01 song.wav', '01 song.wav'],
    ];
    for (const [value, expected] of cases) assert.equal(csvText(value), expected, JSON.stringify(value));
  });

  it('writes one line per file in the order given, with two decimals and the settings', () => {
    const settings = { target: -14, ceiling: -1, deliveryId: null };
    const entries = [
      { name: 'quiet.wav', state: 'done', lufs: -23.014, truePeak: -20.004 },
      { name: 'limited, "hot".wav', state: 'done', lufs: -20, truePeak: -3 },
      { name: '=cmd.wav', state: 'done', lufs: -9.5, truePeak: null },
      { name: 'at target.wav', state: 'done', lufs: -13.996, truePeak: -5 },
      { name: 'gone.wav', state: 'failed', error: 'File not found, "really"', lufs: null, truePeak: null },
      { name: 'next.wav', state: 'waiting', lufs: null, truePeak: null },
    ];
    assert.equal(buildCsv(entries, settings), [
      HEADER,
      'quiet.wav,-23.01,-20.00,9.01,-10.99,no,-14.00,-1.00,measured' + plrOnly('3.01'),
      '"limited, ""hot"".wav",-20.00,-3.00,2.00,-1.00,yes,-14.00,-1.00,measured' + plrOnly('17.00'),
      "'=cmd.wav,-9.50,,-4.50,,unknown,-14.00,-1.00,measured" + plrOnly(''),
      // A gain of -0.004 dB reads 0.00, not -0.00.
      'at target.wav,-14.00,-5.00,0.00,-5.00,no,-14.00,-1.00,measured' + plrOnly('9.00'),
      'gone.wav,,,,,,-14.00,-1.00,"failed: File not found, ""really"""' + ','.repeat(10),
      'next.wav,,,,,,-14.00,-1.00,waiting' + ','.repeat(10),
      '',
    ].join('\r\n'));
  });

  it('writes every value /analyse gives, the delivery check as it is and normalised, and how the true peak was found', () => {
    const analysed = (name, lufs, truePeak, more) => ({
      name, state: 'done', lufs, truePeak, loudnessRange: null, maxMomentary: null, maxShortTerm: null,
      shortTerm: { step: 1, values: [-20, -21] }, channelTruePeaks: null, truePeakPosition: null, ...more,
    });
    const entries = [
      analysed('full.wav', -21.1, -3, { loudnessRange: 6.456, maxMomentary: -15.2, maxShortTerm: -17.04,
        channelTruePeaks: [-3.5, -3], truePeakPosition: 12.3456, truePeakKind: 'oversampled' }),
      // A channel above the file's true peak fails the limit as it is, holds
      // the gain down to the ceiling and sets the PLR.
      analysed('hot channel.wav', -23, -1.5, { loudnessRange: 0, channelTruePeaks: [-1.5, null, -0.4], truePeakPosition: 0,
        truePeakKind: 'oversampled' }),
      // Only the sample peak: the limit cannot be told either way, the loudness can.
      analysed('sample peak.wav', -21.1, -0.4, { truePeakKind: 'sample' }),
      analysed('no peak.wav', -23.2, null, { truePeakKind: null }),
      { name: 'gone.wav', state: 'failed', error: 'File not found', lufs: null, truePeak: null },
    ];
    const lines = buildCsv(entries, { target: -23, ceiling: -1, deliveryId: 'ebu-r128' }).split('\r\n');
    assert.deepEqual(lines, [
      HEADER,
      'full.wav,-21.10,-3.00,-1.90,-4.90,no,-23.00,-1.00,measured,6.46,-15.20,-17.04,18.10,-3.50;-3.00,12.346,' +
        'EBU R128,fail: too loud by 1.4 LU,pass,oversampled',
      'hot channel.wav,-23.00,-1.50,-0.60,-1.00,yes,-23.00,-1.00,measured,0.00,,,22.60,-1.50;;-0.40,0.000,' +
        'EBU R128,fail: true peak over the limit by 0.6 dB,fail: too quiet by 0.1 LU,oversampled',
      'sample peak.wav,-21.10,-0.40,-1.90,-2.30,no,-23.00,-1.00,measured,,,,20.70,,,' +
        'EBU R128,fail: too loud by 1.4 LU; true peak over the limit by at least 0.6 dB,unknown: the true peak was not oversampled,sample',
      'no peak.wav,-23.20,,0.20,,unknown,-23.00,-1.00,measured,,,,,,,EBU R128,unknown: true peak unknown,unknown: true peak unknown,',
      'gone.wav,,,,,,-23.00,-1.00,failed: File not found,,,,,,,EBU R128,,,',
      '',
    ]);
    // Every line has as many fields as the header.
    for (const line of lines.slice(1, -1)) assert.equal(line.split(',').length, HEADER.split(',').length, line);
  });

  it('writes only the header for an empty table', () => {
    assert.equal(buildCsv([], { target: -23, ceiling: -2, deliveryId: null }), `${HEADER}\r\n`);
  });
});

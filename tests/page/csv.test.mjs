// The CSV text of the table, imported from the page's module: fields that
// need quotes, names a spreadsheet would run as formulas, and whole tables of
// measured, limited, unmeasured and failed files.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { buildCsv, csvField, csvText } from '../../page/csv.js';

const HEADER = 'name,lufs,true_peak_dbtp,gain_db,predicted_peak_dbtp,gain_limited,target_lufs,ceiling_dbtp,status';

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
    const settings = { target: -14, ceiling: -1 };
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
      'quiet.wav,-23.01,-20.00,9.01,-10.99,no,-14.00,-1.00,measured',
      '"limited, ""hot"".wav",-20.00,-3.00,2.00,-1.00,yes,-14.00,-1.00,measured',
      "'=cmd.wav,-9.50,,-4.50,,unknown,-14.00,-1.00,measured",
      // A gain of -0.004 dB reads 0.00, not -0.00.
      'at target.wav,-14.00,-5.00,0.00,-5.00,no,-14.00,-1.00,measured',
      'gone.wav,,,,,,-14.00,-1.00,"failed: File not found, ""really"""',
      'next.wav,,,,,,-14.00,-1.00,waiting',
      '',
    ].join('\r\n'));
  });

  it('writes only the header for an empty table', () => {
    assert.equal(buildCsv([], { target: -23, ceiling: -2 }), `${HEADER}\r\n`);
  });
});

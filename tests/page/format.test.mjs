// How the page writes numbers, lengths, rates and names, imported from its
// module.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { baseName, extensionOf, fmtNumber, fmtPosition, fmtRate, fmtSigned, fmtTime } from '../../page/format.js';

describe('formatting', () => {
  it('writes numbers with a typographic minus and never a negative zero', () => {
    // [value, digits, fmtNumber, fmtSigned]
    const cases = [
      [-23.014, 1, '\u221223.0', '\u221223.0'],
      [9.01, 1, '9.0', '+9.0'],
      [-0.04, 1, '0.0', '0.0'],
      [0.04, 1, '0.0', '0.0'],
      [0, 2, '0.00', '0.00'],
      [-0.005, 2, '\u22120.01', '\u22120.01'],
      [17, 0, '17', '+17'],
    ];
    for (const [value, digits, number, signed] of cases) {
      assert.equal(fmtNumber(value, digits), number, `fmtNumber(${value}, ${digits})`);
      assert.equal(fmtSigned(value, digits), signed, `fmtSigned(${value}, ${digits})`);
    }
  });

  it('writes times as m:ss or h:mm:ss, elapsed rounded down and lengths to the nearest', () => {
    // [seconds, elapsed, length]
    const cases = [
      [0, '0:00', '0:00'],
      [2.6, '0:02', '0:03'],
      [59.5, '0:59', '1:00'],
      [3599.6, '59:59', '1:00:00'],
      [3725, '1:02:05', '1:02:05'],
      [-1, '0:00', '0:00'],
      [NaN, '0:00', '0:00'],
      [Infinity, '0:00', '0:00'],
    ];
    for (const [seconds, elapsed, length] of cases) {
      assert.equal(fmtTime(seconds), elapsed, `elapsed ${seconds}`);
      assert.equal(fmtTime(seconds, true), length, `length ${seconds}`);
    }
  });

  it('writes a position to the millisecond', () => {
    // [seconds, shown]
    const cases = [[0, '0:00.000'], [0.0004, '0:00.000'], [0.0025, '0:00.003'], [12.3456, '0:12.346'],
      [59.9996, '1:00.000'], [3725.5, '1:02:05.500'], [-2, '0:00.000']];
    for (const [seconds, shown] of cases) assert.equal(fmtPosition(seconds), shown, String(seconds));
  });

  it('writes rates in kHz and takes names and extensions from paths', () => {
    assert.deepEqual([48000, 44100, 22050, 8000, 352800].map(fmtRate), ['48', '44.1', '22.05', '8', '352.8']);
    assert.deepEqual(['/music/a b.wav', 'plain.flac', '/trailing/'].map(baseName), ['a b.wav', 'plain.flac', '']);
    assert.deepEqual(['Song.WAV', 'a.b.Ogg', '.hidden', 'none'].map(extensionOf), ['.wav', '.ogg', '', '']);
  });
});

// How the page writes numbers, lengths, rates and names, imported from its
// module, and the base64 decoding of a file's content as the service sends it.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { decodeBase64 } from '../../page/base64.js';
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

describe('base64 content', () => {
  it('decodes to the bytes that were encoded, across its slices', async () => {
    const lengths = [0, 1, 2, 3, 4, 5, (1 << 20) / 4 * 3, (1 << 20) / 4 * 3 + 1, 3 * (1 << 20) + 2];
    for (const length of lengths) {
      const bytes = Buffer.alloc(length);
      for (let i = 0; i < length; i++) bytes[i] = (i * 131 + (i >> 8)) & 0xff;
      for (const yieldBetweenSlices of [false, true]) {
        const decoded = await decodeBase64(bytes.toString('base64'), yieldBetweenSlices);
        assert.equal(decoded.length, length, `length ${length}`);
        assert.ok(Buffer.from(decoded).equals(bytes), `bytes of length ${length}`);
      }
    }
  });

  it('refuses a text whose length cannot be base64', async () => {
    for (const text of ['A', 'AAAAA', 'AAA']) {
      await assert.rejects(decodeBase64(text, false), /base64 text has a bad length/, JSON.stringify(text));
    }
  });
});

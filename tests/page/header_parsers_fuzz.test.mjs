// Fuzzes the page's readers of file headers (page/file_headers.js: WAV and
// RF64, FLAC, AIFF and AIFC, Ogg Vorbis and Opus) in plain Node: random
// bytes, and valid headers cut short at every length and mutated. The module
// promises that they never throw; they must also give either null or
// channels, rate and duration that a listing can show: whole channels and
// rate of at least one, a duration that is null or finite and not negative.
// (header_parsers.test.mjs holds the exact answers for chosen headers.)
//
// Every input comes from a seeded generator and a fixed number of rounds, so
// a failure names the input's bytes and happens again on the next run.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { inspect } from 'node:util';
import { parseAiff, parseFlac, parseOgg, parseWav } from '../../page/file_headers.js';
import { aiff, flac, oggHead, oggTail, view, wav } from './header_bytes.mjs';

// ---------------------------------------------------------------------------
// Inputs

// mulberry32: small, seeded, good enough to pick bytes.
function generator(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { next, below: (n) => Math.floor(next() * n) };
}

// An AIFF header whose COMM rate is the 80-bit float of `biasedExponent`
// and `mantissa` as they are, in range or not.
function aiffWithRateBits(biasedExponent, mantissa, options = {}) {
  const bytes = aiff(options);
  const at = Buffer.from(bytes).indexOf('COMM') + 16;
  new DataView(bytes.buffer).setUint16(at, biasedExponent);
  new DataView(bytes.buffer).setBigUint64(at + 2, mantissa);
  return bytes;
}

const SPECIAL = [0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff];

// One to eight changes: a byte set to anything or to an edge value, a run
// cut out, or a run put in.
function mutate(bytes, rng) {
  let out = Array.from(bytes);
  const changes = 1 + rng.below(8);
  for (let k = 0; k < changes; k++) {
    const at = rng.below(out.length + 1);
    switch (rng.below(5)) {
      case 0: if (at < out.length) out[at] = rng.below(256); break;
      case 1: if (at < out.length) out[at] = SPECIAL[rng.below(SPECIAL.length)]; break;
      case 2: out.splice(at, 1 + rng.below(8)); break;
      case 3: out.splice(at, 0, ...Array.from({ length: 1 + rng.below(8) }, () => rng.below(256))); break;
      default: out = out.slice(0, at); break;
    }
  }
  return Uint8Array.from(out);
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');

// ---------------------------------------------------------------------------
// What every result must be

// The ways `result` is not null and not what a listing can show: one entry
// per field that is wrong.
function problems(result) {
  if (result === null) return [];
  if (typeof result !== 'object') return [{ field: 'result', value: result }];
  const found = [];
  const keys = Object.keys(result).sort().join(',');
  if (keys !== 'channels,duration,rate') found.push({ field: 'fields', value: keys });
  const { channels, rate, duration } = result;
  if (!(Number.isInteger(channels) && channels >= 1)) found.push({ field: 'channels', value: channels });
  if (!(Number.isInteger(rate) && rate >= 1)) found.push({ field: 'rate', value: rate });
  if (!(duration === null || (Number.isFinite(duration) && duration >= 0))) found.push({ field: 'duration', value: duration });
  return found;
}

// Headers that once gave impossible values (0 channels, a rate of 0 or
// Infinity, an endless duration): each reader now refuses them, and the page
// asks the browser's decoder instead.
const MENDED = [
  {
    name: 'an Ogg Vorbis or Opus header claiming 0 channels, or a Vorbis rate of 0',
    inputs: () => [
      { bytes: oggHead({ rate: 0 }), tail: oggTail(44100) },
      { bytes: oggHead({ codec: 'opus', channels: 0 }), tail: oggTail(48000 + 312) },
    ],
  },
  {
    name: 'an AIFF rate past the double range, or below 0.5 Hz',
    inputs: () => [
      { bytes: aiffWithRateBits(0x7ffe, 0xac44n << 48n) },  // 44100 * 2^16368
      { bytes: aiffWithRateBits(16383 - 2, 1n << 63n) },  // 0.25 Hz
      { bytes: aiffWithRateBits(15372, 1n << 63n, { frames: 44100 }) },  // 2^-1011 Hz
    ],
  },
];

function checkInfo(parser, result, input) {
  for (const problem of problems(result)) {
    assert.fail(`${parser} on ${hex(input)}: ${problem.field} ${String(problem.value)} `
      + `(result ${inspect(result)})`);
  }
}

// Runs every parser, as the page would try them, on `bytes` (and, for Ogg,
// on `tail` as the file's end).
function runAll(bytes, { fileSize = bytes.length, tail = bytes } = {}) {
  const calls = [
    ['parseWav', () => parseWav(view(bytes), fileSize)],
    ['parseFlac', () => parseFlac(view(bytes))],
    ['parseAiff', () => parseAiff(view(bytes))],
    ['parseOgg', () => parseOgg(view(bytes), view(tail))],
    ['parseOgg without a tail', () => parseOgg(view(bytes), null)],
  ];
  for (const [parser, call] of calls) {
    let result;
    try {
      result = call();
    } catch (error) {
      assert.fail(`${parser} throws ${error} on ${hex(bytes)}`);
    }
    checkInfo(parser, result, bytes);
  }
}

// The valid headers the mutations start from.
function validHeaders() {
  const plain = wav({ chunksBefore: [['LIST', 9, [...Buffer.from('INFOabcde'), 0]]] });
  const rf64 = wav({ rf64: true, channels: 6, rate: 96000, bits: 24 });
  return [
    { bytes: plain.bytes, fileSize: plain.fileSize },
    { bytes: rf64.bytes, fileSize: rf64.fileSize },
    { bytes: wav({ channels: 1, rate: 8000, bits: 8 }).bytes },
    { bytes: flac() },
    { bytes: flac({ id3: 20, id3Footer: true, rate: 192000, channels: 8, samples: 2 ** 33 + 7 }) },
    { bytes: aiff() },
    { bytes: aiff({ aifc: true, channels: 1, rate: 22050, frames: 0 }) },
    { bytes: oggHead(), tail: oggTail(44100, 441000) },
    { bytes: oggHead({ codec: 'opus', channels: 1, preSkip: 3840 }), tail: oggTail(48000 * 5 + 3840) },
  ];
}

// ---------------------------------------------------------------------------

describe('header readers of the page, fuzzed', () => {
  it('never throw on valid headers cut short at every length', () => {
    for (const { bytes, fileSize, tail } of validHeaders()) {
      for (let n = 0; n <= bytes.length; n++) {
        const cut = bytes.slice(0, n);
        runAll(cut, { fileSize: fileSize ?? n, tail: tail ?? cut });
        // The end of the file cut short too.
        if (tail) runAll(bytes, { fileSize, tail: tail.slice(tail.length - Math.min(n, tail.length)) });
      }
    }
  });

  it('never throw on mutated valid headers, and give null or a well-formed result', () => {
    const rng = generator(0x5eed1);
    const headers = validHeaders();
    for (let round = 0; round < 40000; round++) {
      const { bytes, fileSize, tail } = headers[round % headers.length];
      const mutated = mutate(bytes, rng);
      const size = rng.below(4) === 0 ? rng.below(2 * (fileSize ?? bytes.length) + 1) : fileSize ?? mutated.length;
      runAll(mutated, { fileSize: size, tail: tail ? mutate(tail, rng) : mutated });
    }
  });

  it('never throw on random bytes behind each format\'s magic, or none', () => {
    const rng = generator(0xb17e5);
    const magics = ['', 'RIFF\0\0\0\0WAVE', 'RF64\0\0\0\0WAVE', 'fLaC', 'ID3', 'FORM\0\0\0\0AIFF', 'FORM\0\0\0\0AIFC', 'OggS'];
    for (let round = 0; round < 30000; round++) {
      const magic = Buffer.from(magics[round % magics.length], 'latin1');
      const body = Array.from({ length: rng.below(rng.below(4) === 0 ? 300 : 60) }, () => (
        rng.below(3) === 0 ? SPECIAL[rng.below(SPECIAL.length)] : rng.below(256)));
      const bytes = Uint8Array.from([...magic, ...body]);
      runAll(bytes, { fileSize: rng.below(1 << 20) });
    }
  });

  for (const mended of MENDED) {
    it(`refused: ${mended.name}`, () => {
      for (const { bytes, tail } of mended.inputs()) runAll(bytes, { tail });
    });
  }
});

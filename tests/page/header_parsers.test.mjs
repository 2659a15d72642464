// The page's readers of file headers, imported from their module and run on
// headers built here: valid ones of each format, the same cut short, and
// hostile ones whose fields point outside the bytes or make no sense. Each
// case names what the reader must give; none may throw.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { parseAiff, parseFlac, parseOgg, parseWav } from '../../page/file_headers.js';
import { aiff, Bytes, flac, oggHead, oggPage, oggTail, view, wav } from './header_bytes.mjs';

const cut = (bytes, n) => bytes.slice(0, n);
const JUNK_PAD = ['JUNK', 3, [1, 2, 3, 0]];  // odd size: one pad byte follows

// [case, reader call, expected]
const WAV_CASES = (() => {
  const plain = wav({ chunksBefore: [JUNK_PAD] });
  const rf64 = wav({ rf64: true, channels: 6, rate: 96000, bits: 24, frames: 96000 * 3 });
  return [
    ['16-bit stereo after an odd-sized chunk', () => parseWav(view(plain.bytes), plain.fileSize), { channels: 2, rate: 48000, duration: 0.1 }],
    ['RF64: the length from ds64', () => parseWav(view(rf64.bytes), rf64.fileSize), { channels: 6, rate: 96000, duration: 3 }],
    ['file shorter than its data chunk: the length of what is there',
      () => parseWav(view(plain.bytes), plain.bytes.length + 4 * 2400), { channels: 2, rate: 48000, duration: 0.05 }],
    ['file ending before its samples', () => parseWav(view(plain.bytes), plain.bytes.length - 10), { channels: 2, rate: 48000, duration: 0 }],
    ['cut before WAVE', () => parseWav(view(cut(plain.bytes, 10)), 10), null],
    ['cut inside fmt', () => parseWav(view(cut(plain.bytes, plain.bytes.length - 20)), 1000), null],
    ['cut before the data chunk: no length', () => parseWav(view(cut(plain.bytes, plain.bytes.length - 8)), 1000),
      { channels: 2, rate: 48000, duration: null }],
    ['RF64 cut inside ds64', () => parseWav(view(cut(rf64.bytes, 30)), rf64.fileSize), null],
    ['RIFF of another kind', () => parseWav(view(new Bytes().text('RIFF').le32(4).text('AVI ').zeros(40).done()), 52), null],
    ['a chunk claiming 4 GiB before fmt', () => {
      const w = wav({ chunksBefore: [['JUNK', 0xffffffff, []]] });
      return parseWav(view(w.bytes), w.fileSize);
    }, null],
    ['data before fmt: nothing to go by', () => parseWav(view(wav({ dataFirst: true }).bytes), 1 << 20), null],
    ['no channels', () => parseWav(view(wav({ channels: 0, blockAlign: 4 }).bytes), 1 << 20), null],
    ['rate 0', () => parseWav(view(wav({ rate: 0 }).bytes), 1 << 20), null],
    ['block align 0: no length', () => parseWav(view(wav({ blockAlign: 0, dataSize: 1000 }).bytes), 1 << 20),
      { channels: 2, rate: 48000, duration: null }],
  ];
})();

const FLAC_CASES = (() => {
  const plain = flac({ rate: 96000, channels: 3, samples: 96000 * 7 });
  return [
    ['STREAMINFO first', () => parseFlac(view(plain)), { channels: 3, rate: 96000, duration: 7 }],
    ['behind an ID3 tag with a footer', () => parseFlac(view(flac({ id3: 300, id3Footer: true, rate: 44100, samples: 44100 * 2 }))),
      { channels: 2, rate: 44100, duration: 2 }],
    ['a sample count past 32 bits', () => parseFlac(view(flac({ rate: 192000, channels: 8, samples: 192000 * 30000 }))),
      { channels: 8, rate: 192000, duration: 30000 }],
    ['no sample count: no length', () => parseFlac(view(flac({ samples: 0 }))), { channels: 2, rate: 44100, duration: null }],
    ['cut inside STREAMINFO', () => parseFlac(view(cut(plain, 25))), null],
    ['first block not STREAMINFO', () => parseFlac(view(flac({ firstBlock: 4 }))), null],
    ['rate 0', () => parseFlac(view(flac({ rate: 0 }))), null],
    ['an ID3 tag claiming more bytes than there are', () => {
      const bytes = flac({ id3: 16 });
      bytes[9] = 0x7f;  // a size of 127, past the end
      return parseFlac(view(bytes));
    }, null],
    ['an ID3 header cut short', () => parseFlac(view(new Bytes().text('ID3').u8(4).done())), null],
  ];
})();

const AIFF_CASES = [
  ['AIFF', () => parseAiff(view(aiff({ channels: 2, rate: 44100, frames: 44100 * 3 }))), { channels: 2, rate: 44100, duration: 3 }],
  ['AIFC after its FVER chunk', () => parseAiff(view(aiff({ aifc: true, channels: 1, rate: 22050, frames: 22050 * 2 }))),
    { channels: 1, rate: 22050, duration: 2 }],
  ['no frames', () => parseAiff(view(aiff({ frames: 0 }))), { channels: 2, rate: 44100, duration: 0 }],
  ['cut inside COMM', () => parseAiff(view(cut(aiff(), 30))), null],
  ['cut before COMM', () => parseAiff(view(cut(aiff(), 12))), null],
  ['a chunk claiming 4 GiB before COMM', () => parseAiff(view(aiff({ chunksBefore: [['APPL', 0xffffffff]] }))), null],
  ['no channels', () => parseAiff(view(aiff({ channels: 0 }))), null],
  ['a negative channel count', () => parseAiff(view(aiff({ channels: 0x8000 }))), null],
  ['rate 0', () => parseAiff(view(aiff({ rate: 0 }))), null],
  ['FORM of another kind', () => parseAiff(view(new Bytes().text('FORM').be32(40).text('8SVX').zeros(40).done())), null],
];

const OGG_CASES = [
  ['Vorbis, its length from the last page', () => parseOgg(view(oggHead({ rate: 44100 })), view(oggTail(44100, 44100 * 4))),
    { channels: 2, rate: 44100, duration: 4 }],
  ['Opus: 48 kHz whatever the header says, less the pre-skip',
    () => parseOgg(view(oggHead({ codec: 'opus', channels: 1, rate: 44100, preSkip: 312 })), view(oggTail(48000 * 2 + 312))),
    { channels: 1, rate: 48000, duration: 2 }],
  ['no end of the file: no length', () => parseOgg(view(oggHead()), null), { channels: 2, rate: 44100, duration: null }],
  ['an end too short to hold a page: no length', () => parseOgg(view(oggHead()), view(cut(oggTail(44100), 13))),
    { channels: 2, rate: 44100, duration: null }],
  ['a last granule not past the pre-skip: no length',
    () => parseOgg(view(oggHead({ codec: 'opus', preSkip: 312 })), view(oggTail(300))), { channels: 2, rate: 48000, duration: null }],
  ['a last granule of 2^52 or more: no length', () => parseOgg(view(oggHead()), view(oggTail(2 ** 53))),
    { channels: 2, rate: 44100, duration: null }],
  ['cut inside the identification packet', () => parseOgg(view(cut(oggHead(), 40)), null), null],
  ['cut inside the page header', () => parseOgg(view(cut(oggHead(), 20)), null), null],
  ['a longer segment table before the packet', () => parseOgg(view(oggHead({ segments: 255 })), null),
    { channels: 2, rate: 44100, duration: null }],
  ['a segment table that runs past the bytes', () => {
    const bytes = oggHead();
    bytes[26] = 255;
    return parseOgg(view(bytes), null);
  }, null],
  ['another codec', () => parseOgg(view(oggHead({ codec: '\x80theora' })), null), null],
  ['not Ogg', () => parseOgg(view(oggPage(0, [1, 2, 3]).map((v, i) => (i === 0 ? 0x4e : v))), null), null],
];

describe('header readers', () => {
  for (const [format, cases] of [['WAV and RF64', WAV_CASES], ['FLAC', FLAC_CASES], ['AIFF and AIFC', AIFF_CASES], ['Ogg', OGG_CASES]]) {
    it(`read ${format} headers, whole, cut short and hostile`, () => {
      for (const [name, call, expected] of cases) {
        let result;
        assert.doesNotThrow(() => { result = call(); }, name);
        assert.deepEqual(result, expected, name);
      }
    });
  }

  it('take a header of another format for none of theirs', () => {
    const samples = {
      wav: wav().bytes, flac: flac(), aiff: aiff(), ogg: oggHead(),
    };
    const readers = {
      wav: (b) => parseWav(view(b), b.length), flac: (b) => parseFlac(view(b)),
      aiff: (b) => parseAiff(view(b)), ogg: (b) => parseOgg(view(b), null),
    };
    for (const [reader, read] of Object.entries(readers)) {
      for (const [format, bytes] of Object.entries(samples)) {
        if (reader !== format) assert.equal(read(bytes), null, `${reader} on ${format}`);
        else assert.notEqual(read(bytes), null, `${reader} on its own format`);
      }
    }
  });
});

// Bytes of file headers for the tests of the page's header readers: WAV and
// RF64, FLAC (behind an ID3 tag or not), AIFF and AIFC, Ogg Vorbis and Opus
// pages, each with the fields a test may want to spoil.

// Appends fields to a byte list: text, little- and big-endian integers.
export class Bytes {
  constructor() { this.list = []; }
  text(s) { for (const c of s) this.list.push(c.charCodeAt(0) & 0xff); return this; }
  u8(v) { this.list.push(v & 0xff); return this; }
  le16(v) { return this.u8(v).u8(v >>> 8); }
  le32(v) { return this.le16(v & 0xffff).le16(v >>> 16); }
  le64(v) { return this.le32(v % 2 ** 32).le32(Math.floor(v / 2 ** 32)); }
  be16(v) { return this.u8(v >>> 8).u8(v); }
  be32(v) { return this.be16(v >>> 16).be16(v & 0xffff); }
  zeros(n) { for (let i = 0; i < n; i++) this.list.push(0); return this; }
  get length() { return this.list.length; }
  done() { return Uint8Array.from(this.list); }
}

export const view = (bytes) => new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);

// A WAV (or RF64) header up to the start of its samples. `chunksBefore` go
// between "WAVE" and "fmt "; `fileSize` is what a file of the whole data
// would measure.
export function wav({
  rf64 = false, channels = 2, rate = 48000, bits = 16, frames = 4800, blockAlign = channels * bits / 8,
  dataSize = frames * blockAlign, chunksBefore = [], dataFirst = false,
} = {}) {
  const b = new Bytes().text(rf64 ? 'RF64' : 'RIFF').le32(rf64 ? 0xffffffff : 36 + dataSize).text('WAVE');
  if (rf64) b.text('ds64').le32(28).le64(36 + dataSize).le64(dataSize).le64(frames).le32(0);
  for (const [id, size, body] of chunksBefore) {
    b.text(id).le32(size);
    for (const v of body) b.u8(v);
  }
  const data = () => b.text('data').le32(rf64 ? 0xffffffff : dataSize);
  if (dataFirst) data();
  b.text('fmt ').le32(16).le16(1).le16(channels).le32(rate).le32(rate * blockAlign).le16(blockAlign).le16(bits);
  if (!dataFirst) data();
  return { bytes: b.done(), fileSize: b.length + dataSize };
}

// A FLAC stream's start: "fLaC" and its STREAMINFO block, behind an ID3v2 tag
// of `id3` bytes (with a footer when `id3Footer`) if asked.
export function flac({ rate = 44100, channels = 2, samples = 441000, id3 = 0, id3Footer = false, firstBlock = 0 } = {}) {
  const b = new Bytes();
  if (id3) {
    b.text('ID3').u8(4).u8(0).u8(id3Footer ? 0x10 : 0);
    b.u8((id3 >>> 21) & 0x7f).u8((id3 >>> 14) & 0x7f).u8((id3 >>> 7) & 0x7f).u8(id3 & 0x7f).zeros(id3 + (id3Footer ? 10 : 0));
  }
  b.text('fLaC').u8(0x80 | firstBlock).u8(0).u8(0).u8(34);
  b.be16(4096).be16(4096).zeros(6);
  // 20 bits of rate, 3 of channels - 1, 5 of bits - 1, 36 of samples.
  b.u8(rate >>> 12).u8(rate >>> 4).u8(((rate & 0xf) << 4) | ((channels - 1) << 1));
  b.u8((15 << 4) | Math.floor(samples / 2 ** 32)).be32(samples % 2 ** 32);
  return b.zeros(16).done();
}

// The 80-bit float of an AIFF rate, for a whole number of hertz.
export function extended80(value) {
  if (value === 0) return new Bytes().zeros(10).list;
  const exponent = Math.floor(Math.log2(value));
  const mantissa = BigInt(value) << BigInt(63 - exponent);
  return new Bytes().be16(16383 + exponent).be32(Number(mantissa >> 32n)).be32(Number(mantissa & 0xffffffffn)).list;
}

// An AIFF (or AIFC) header with its COMM chunk; `chunksBefore` go before COMM.
export function aiff({ aifc = false, channels = 2, frames = 44100, rate = 44100, chunksBefore = [] } = {}) {
  const b = new Bytes().text('FORM').be32(0).text(aifc ? 'AIFC' : 'AIFF');
  if (aifc) b.text('FVER').be32(4).be32(0xa2805140);
  for (const [id, size] of chunksBefore) b.text(id).be32(size);
  b.text('COMM').be32(aifc ? 24 : 18).be16(channels).be32(frames).be16(16);
  for (const v of extended80(rate)) b.u8(v);
  if (aifc) b.text('NONE').u8(0).u8(0);
  return b.text('SSND').be32(8).be32(0).be32(0).done();
}

// One Ogg page holding `packet` (a byte list) at granule position `granule`.
export function oggPage(granule, packet = [], { segments = 1 } = {}) {
  const b = new Bytes().text('OggS').u8(0).u8(packet.length ? 2 : 4).le64(granule).le32(0x1234).le32(0).le32(0);
  b.u8(segments).u8(packet.length);
  for (let i = 1; i < segments; i++) b.u8(0);
  for (const v of packet) b.u8(v);
  return b.done();
}

// The first page of an Ogg Vorbis or Opus stream.
export function oggHead({ codec = 'vorbis', channels = 2, rate = 44100, preSkip = 312, segments = 1 } = {}) {
  const id = new Bytes();
  if (codec === 'vorbis') id.u8(1).text('vorbis').le32(0).u8(channels).le32(rate).le32(0).le32(128000).le32(0).u8(0xb8).u8(1);
  else if (codec === 'opus') id.text('OpusHead').u8(1).u8(channels).le16(preSkip).le32(rate).le16(0).u8(0);
  else id.text(codec).zeros(24);
  return oggPage(0, id.list, { segments });
}

// The end of an Ogg stream: pages of the given granule positions, the last one last.
export function oggTail(...granules) {
  const pages = granules.map((g) => oggPage(g, [1, 2, 3]));
  const out = new Uint8Array(pages.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of pages) { out.set(p, at); at += p.length; }
  return out;
}

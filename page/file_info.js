// What the browser can tell about a file: its own header for WAV, FLAC, AIFF
// and Ogg (channels, rate, length); otherwise the browser's decoder, which
// knows channels and length but gives its own rate, not the file's.
// A file is read through a source: {read(start, end)}, which gives
// {bytes, size}: an ArrayBuffer of bytes [start, end) (fewer where the file
// ends sooner) and the file's size. A file from the browser is its own
// source (blobSource); a file known by path is read from the service in byte
// ranges (service.js), so that only its header travels.
import { ascii, parseAiff, parseFlac, parseOgg, parseWav } from './file_headers.js';
import { extensionOf } from './format.js';

const HEADER_BYTES = 65536;                   // read from the start (and for Ogg the end) of a file
const DECODE_INFO_LIMIT = 256 * 1024 * 1024;  // larger files are not decoded just to learn their length
const READS_AT_ONCE = 2;                      // files whose headers are read at a time

export function blobSource(blob) {
  return { read: async (start, end) => ({ bytes: await blob.slice(start, end).arrayBuffer(), size: blob.size }) };
}

// A few files at a time: a long batch does not queue its header reads before
// the player's and the measurements' requests.
let reading = 0;
const readQueue = [];
async function inTurn(job) {
  if (reading < READS_AT_ONCE) reading++;
  else await new Promise((go) => readQueue.push(go));
  try {
    return await job();
  } finally {
    // The slot passes straight to the next file in line.
    const next = readQueue.shift();
    if (next) next();
    else reading--;
  }
}

let decodeChain = Promise.resolve();

// Learns channels, rate and length; never throws (what cannot be learnt
// stays null).
export async function readFileInfo(source, name) {
  const info = { duration: null, channels: null, rate: null };
  let size = null;
  let whole = null;   // the file's bytes, when the header read held all of them
  await inTurn(async () => {
    try {
      const first = await source.read(0, HEADER_BYTES);
      size = first.size;
      if (first.bytes.byteLength >= size) whole = first.bytes;
      const head = new DataView(first.bytes);
      let parsed = parseWav(head, size) || parseFlac(head) || parseAiff(head);
      if (!parsed && (extensionOf(name) === '.ogg' || ascii(head, 0, 4) === 'OggS')) {
        const tail = whole ? head : new DataView((await source.read(Math.max(0, size - HEADER_BYTES), size)).bytes);
        parsed = parseOgg(head, tail);
      }
      if (parsed) Object.assign(info, parsed);
    } catch (_) { /* the decoder below may still tell */ }
  });
  if ((info.duration === null || info.channels === null) && size !== null && size > 0 && size <= DECODE_INFO_LIMIT) {
    // One decode at a time: a decoded file takes a lot of memory.
    const job = decodeChain.then(async () => {
      const Offline = globalThis.OfflineAudioContext || globalThis.webkitOfflineAudioContext;
      if (!Offline) return;
      try {
        const bytes = whole || (await source.read(0, size)).bytes;
        const context = new Offline(1, 1, 48000);
        const buffer = await context.decodeAudioData(bytes);
        if (info.duration === null) info.duration = buffer.duration;
        if (info.channels === null) info.channels = buffer.numberOfChannels;
      } catch (_) { /* the browser cannot decode it: leave it unknown */ }
    });
    decodeChain = job;
    await job;
  }
  return info;
}

// What the browser can tell about a file: its own header for WAV, FLAC, AIFF
// and Ogg (channels, rate, length); otherwise the browser's decoder, which
// knows channels and length but gives its own rate, not the file's.
import { ascii, parseAiff, parseFlac, parseOgg, parseWav } from './file_headers.js';
import { extensionOf } from './format.js';

const DECODE_INFO_LIMIT = 256 * 1024 * 1024;  // larger files are not decoded just to learn their length

let decodeChain = Promise.resolve();

// Learns channels, rate and length; never throws.
export async function readFileInfo(blob, name) {
  const info = { duration: null, channels: null, rate: null };
  try {
    const head = new DataView(await blob.slice(0, 65536).arrayBuffer());
    const ext = extensionOf(name);
    let parsed = parseWav(head, blob.size) || parseFlac(head) || parseAiff(head);
    if (!parsed && (ext === '.ogg' || ascii(head, 0, 4) === 'OggS')) {
      const tail = new DataView(await blob.slice(Math.max(0, blob.size - 65536)).arrayBuffer());
      parsed = parseOgg(head, tail);
    }
    if (parsed) Object.assign(info, parsed);
  } catch (_) { /* the decoder below may still tell */ }
  if ((info.duration === null || info.channels === null) && blob.size <= DECODE_INFO_LIMIT) {
    // One decode at a time: a decoded file takes a lot of memory.
    const job = decodeChain.then(async () => {
      const Offline = window.OfflineAudioContext || window.webkitOfflineAudioContext;
      if (!Offline) return;
      try {
        const context = new Offline(1, 1, 48000);
        const buffer = await context.decodeAudioData(await blob.arrayBuffer());
        if (info.duration === null) info.duration = buffer.duration;
        if (info.channels === null) info.channels = buffer.numberOfChannels;
      } catch (_) { /* the browser cannot decode it: leave it unknown */ }
    });
    decodeChain = job;
    await job;
  }
  return info;
}

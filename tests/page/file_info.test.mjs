// What the page learns of a file from its header (page/file_info.js), run as
// a module in Chromium, with its real decoder, over a file's bytes: which
// byte ranges it reads (the start, for Ogg also the end, the whole file only
// when the header does not tell and the file is small enough to decode), and
// what it learns from them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, repoRoot, wavBytes } from './harness.mjs';
import { oggHead, oggTail } from './header_bytes.mjs';

const ORIGIN = 'http://tavrel.test';
const HEAD = 65536;

// A WAV whose first 64 KB hold neither its format nor its data chunk: a
// chunk of `junk` bytes comes first.
function wavWithLongChunk(junk, options) {
  const plain = wavBytes(options);
  const chunk = Buffer.alloc(8 + junk);
  chunk.write('JUNK', 0, 'ascii');
  chunk.writeUInt32LE(junk, 4);
  const out = Buffer.concat([plain.subarray(0, 12), chunk, plain.subarray(12)]);
  out.writeUInt32LE(out.length - 8, 4);
  return out;
}

// An Ogg Vorbis stream of `seconds` at 44.1 kHz, `size` bytes long.
function ogg(seconds, size) {
  const head = oggHead({ codec: 'vorbis', channels: 2, rate: 44100 });
  const tail = oggTail(1000, seconds * 44100);
  return Buffer.concat([head, Buffer.alloc(size - head.length - tail.length), tail]);
}

describe('reading what a file holds', () => {
  let browser;
  let page;

  before(async () => {
    browser = await launchBrowser();
    page = await browser.newPage();
    // The page's modules as they are in the tree, from an origin of their own.
    await page.route(`${ORIGIN}/**`, (route) => {
      const url = new URL(route.request().url());
      if (url.pathname.startsWith('/page/')) {
        return route.fulfill({ contentType: 'text/javascript', body: fs.readFileSync(path.join(repoRoot, url.pathname)) });
      }
      return route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>modules</title>' });
    });
    await page.goto(`${ORIGIN}/`);
  });
  after(async () => {
    await browser?.close();
  });

  // readFileInfo over `bytes` named `name`; the file claims to be `size` bytes
  // when given (past its bytes it reads as empty). Gives the info and the
  // ranges read.
  const read = (bytes, name, size) => page.evaluate(async ({ text, name, size }) => {
    const { blobSource, readFileInfo } = await import('/page/file_info.js');
    const own = blobSource(new Blob([Uint8Array.from(atob(text), (c) => c.charCodeAt(0))]));
    const reads = [];
    const source = {
      read: async (start, end) => {
        reads.push([start, end]);
        const answer = await own.read(start, end);
        return { bytes: answer.bytes, size: size ?? answer.size };
      },
    };
    return { info: await readFileInfo(source, name), reads };
  }, { text: Buffer.from(bytes).toString('base64'), name, size });

  it('reads the start of a file, and the end of an Ogg stream, for what their headers tell', async () => {
    const big = 200000;
    // [case, bytes, name, info, ranges read]
    const cases = [
      ['a WAV', wavBytes({ channels: 2, rate: 44100, seconds: 1.5 }), 'a.wav',
        { duration: 1.5, channels: 2, rate: 44100 }, [[0, HEAD]]],
      ['an Ogg stream longer than a header read', ogg(10, big), 'b.ogg',
        { duration: 10, channels: 2, rate: 44100 }, [[0, HEAD], [big - HEAD, big]]],
      ['an Ogg stream within one header read', ogg(3, 5000), 'c.oga',
        { duration: 3, channels: 2, rate: 44100 }, [[0, HEAD]]],
    ];
    for (const [name, bytes, file, info, reads] of cases) {
      assert.deepEqual(await read(bytes, file), { info, reads }, name);
    }
  });

  it('decodes a file whose header does not tell its length only up to 256 MiB', async () => {
    const bytes = wavWithLongChunk(70000, { channels: 1, rate: 48000, seconds: 2 });
    // Read whole and decoded: the browser's decoder tells the length and the
    // channels, not the file's own rate.
    const small = await read(bytes, 'long chunk.wav');
    assert.deepEqual(small.reads, [[0, HEAD], [0, bytes.length]]);
    assert.deepEqual(small.info, { duration: 2, channels: 1, rate: null });
    // One byte past the limit: never read whole, all stays unknown.
    const large = await read(bytes, 'long chunk.wav', 256 * 1024 * 1024 + 1);
    assert.deepEqual(large.reads, [[0, HEAD]]);
    assert.deepEqual(large.info, { duration: null, channels: null, rate: null });
  });

  it('leaves unknown what neither the header nor the decoder tells, without failing', async () => {
    const text = Buffer.from('not audio at all\n'.repeat(100));
    // [case, bytes, name]
    for (const [name, bytes, file] of [['text', text, 'text.mp3'], ['an empty file', Buffer.alloc(0), 'empty.wav']]) {
      const { info } = await read(bytes, file);
      assert.deepEqual(info, { duration: null, channels: null, rate: null }, name);
    }
  });
});

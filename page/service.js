// The page's client of the service. A file known by its path is measured in
// place (/measure-local-file) and read where it lies (/stream-local-file,
// whole for the player or a byte range at a time for its header); a file
// from the browser is sent to /analyse. The files the application was opened
// with come from /opened-files. A failure to reach the service, or a refusal
// of the page as a whole, is a ServiceFault; any other failure carries the
// service's own text.
import { readMeasurement } from './analysis.js';

// A failure to reach the service or one that the service refused as a whole:
// it shows in the row and in the banner.
export class ServiceFault extends Error {
  constructor(kind, message) { super(message); this.kind = kind; }
}

const NOT_ANSWERING = 'The service did not answer.';
const TOO_LARGE = 'The file is too large to measure (the limit is 500 MiB). ' +
  'To measure a larger file, open it with Tavrel or drop it on the Tavrel window.';

function faultFromStatus(status, statusText, bodyError) {
  if (status === 403) return new ServiceFault('forbidden', bodyError || 'Forbidden');
  if (status === 413) return new Error(TOO_LARGE);
  if (bodyError) return new Error(bodyError);
  return new Error(`The service answered ${status}${statusText ? ' ' + statusText : ''}.`);
}

// The "error" text of a refusal, when it has one.
async function errorOf(res) {
  try {
    const body = await res.json();
    return body && typeof body.error === 'string' ? body.error : null;
  } catch (_) {
    return null;
  }
}

async function get(url, headers) {
  try {
    return await fetch(url, { headers, credentials: 'same-origin', cache: 'no-store' });
  } catch (_) {
    throw new ServiceFault('down', NOT_ANSWERING);
  }
}

const withPath = (route, path) => `${route}?path=${encodeURIComponent(path)}`;

// Where the player streams the file at `path` from, and seeks in it. The
// browser's media player keeps what it read from an address for as long as
// the page lives, whatever the answer's headers say: a file read again
// after it changed on disk (its `reading`, counted from 0) needs an address
// of its own. The service reads only `path`.
export function streamUrl(path, reading = 0) {
  const url = withPath('/stream-local-file', path);
  return reading > 0 ? `${url}&reading=${reading}` : url;
}

// Bytes [start, end) of the file at `path` (fewer where the file ends
// sooner) and the file's size in bytes, from one byte-range request:
// {bytes: ArrayBuffer, size}. Throws with the service's text when the file
// cannot be read.
export async function readStreamRange(path, start, end) {
  if (!(end > start)) throw new RangeError(`No bytes between ${start} and ${end}.`);
  const res = await get(streamUrl(path), { Range: `bytes=${start}-${end - 1}` });
  const contentRange = res.headers.get('Content-Range') || '';
  if (res.status === 206) {
    const part = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(contentRange);
    if (!part || Number(part[1]) !== start) {
      throw new Error(`The service answered bytes the page did not ask for (${contentRange || 'no Content-Range'}).`);
    }
    return { bytes: await res.arrayBuffer(), size: Number(part[3]) };
  }
  if (res.status === 416) {
    // The range starts at or after the end of the file.
    const whole = /^bytes \*\/(\d+)$/.exec(contentRange);
    if (whole) return { bytes: new ArrayBuffer(0), size: Number(whole[1]) };
  }
  if (res.status === 200) {
    // The whole file came: keep what was asked for and leave the rest unread.
    const size = Number(res.headers.get('Content-Length'));
    if (!res.headers.has('Content-Length') || !Number.isSafeInteger(size)) {
      throw new Error('The service sent the file without saying how large it is.');
    }
    return { bytes: (await firstBytes(res, end)).slice(start, end), size };
  }
  throw faultFromStatus(res.status, res.statusText, await errorOf(res));
}

// Up to `count` bytes from the start of an answer's body; the rest is not read.
async function firstBytes(res, count) {
  const out = new Uint8Array(count);
  let filled = 0;
  const reader = res.body.getReader();
  while (filled < count) {
    const { done, value } = await reader.read();
    if (done) break;
    const take = Math.min(value.length, count - filled);
    out.set(value.subarray(0, take), filled);
    filled += take;
  }
  reader.cancel().catch(() => { /* the answer is no longer wanted; it may have ended already */ });
  return out.buffer.slice(0, filled);
}

// The file at `path` read through byte ranges, as file_info.js reads a source.
export function streamSource(path) {
  return { read: (start, end) => readStreamRange(path, start, end) };
}

// Why the file at `path` cannot be streamed, as an Error (a ServiceFault
// when the service cannot be reached or refuses the page), or null when its
// first byte can be read.
export async function streamProblem(path) {
  try {
    await readStreamRange(path, 0, 1);
    return null;
  } catch (err) {
    return err;
  }
}

// What readMeasurement reads of a measuring answer, or the service's error.
async function measured(res) {
  let body = null;
  try { body = await res.json(); } catch (_) { body = null; }
  if (res.ok) {
    const values = readMeasurement(body);
    if (values) return values;
    throw new Error('The service gave an answer that could not be read.');
  }
  throw faultFromStatus(res.status, res.statusText, body && typeof body.error === 'string' ? body.error : null);
}

// Measures the file at `path` where it lies. A file that is not there fails
// with `missing` set.
export async function measureLocalFile(path) {
  const res = await get(withPath('/measure-local-file', path));
  try {
    return await measured(res);
  } catch (err) {
    if (res.status === 404) err.missing = true;
    throw err;
  }
}

async function serviceAnswers() {
  try {
    const res = await fetch('/opened-files', { credentials: 'same-origin', cache: 'no-store' });
    return res.ok;
  } catch (_) {
    return false;
  }
}

// Posts a file from the browser to /analyse; gives what readMeasurement
// reads of the answer, or throws with the service's own error text.
export async function measureFile(blob, name) {
  return measured(await postFile(blob, name));
}

async function postFile(blob, name) {
  const form = new FormData();
  form.append('file', blob, name);
  try {
    return await fetch('/analyse', { method: 'POST', body: form, credentials: 'same-origin', cache: 'no-store' });
  } catch (_) {
    // Either the service is gone or the file could not be sent: ask the service.
    if (await serviceAnswers()) throw new Error('The file could not be sent for measuring; it may have been moved or changed. Retry to send it again.');
    throw new ServiceFault('down', NOT_ANSWERING);
  }
}

// The paths the application was opened with. Throws a ServiceFault when the
// service cannot be reached or refuses the page, else an Error saying what
// it answered.
export async function listOpenedFiles() {
  const res = await get('/opened-files');
  if (res.status === 403) throw new ServiceFault('forbidden', 'Forbidden');
  let body = null;
  try { body = await res.json(); } catch (_) { body = null; }
  if (!res.ok || !body || !Array.isArray(body.files)) {
    throw new Error(`The service answered ${res.status}${body && body.error ? ': ' + body.error : ''}.`);
  }
  return body.files;
}

// Asks the service for the normalised copy of the file at `path` (`request`:
// {folder, target, ceiling, limit, format, replace, progress, and album:
// {lufs, peak} for a track that gets the album's gain}); gives the
// service's account of it ({output, before, plan, after, notes, and failure
// and error when the copy did not land}). Throws with the service's text when
// the request is refused, a ServiceFault when the service cannot be reached,
// and an AbortError when `signal` ends it first (the service then stops the
// copy and leaves nothing of it).
export async function exportCopy(path, request, signal) {
  let res;
  try {
    res = await fetch('/export', {
      method: 'POST', credentials: 'same-origin', cache: 'no-store', signal,
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path, ...request }),
    });
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new ServiceFault('down', NOT_ANSWERING);
  }
  let body = null;
  try { body = await res.json(); } catch (_) { body = null; }
  if (res.ok && body && typeof body === 'object') return body;
  throw faultFromStatus(res.status, res.statusText, body && typeof body.error === 'string' ? body.error : null);
}

// How far the export the page named `id` is: {stage, fraction}, or null when
// none is under way under that name (not started yet, or answered).
export async function exportProgress(id) {
  try {
    const res = await fetch(`/export-progress?id=${encodeURIComponent(id)}`, { credentials: 'same-origin', cache: 'no-store' });
    if (!res.ok) return null;
    return await res.json();
  } catch (_) {
    return null;
  }
}

// Asks the service to write loudness tags into the files at `paths` (all
// known by their path), as one album when `album` is set; gives the
// service's account ({files: [{path, ok, track_gain, track_peak, and
// album_gain and album_peak with the album, or failure and error}], album:
// {lufs, peak} or null}). Throws with the service's text when the request is
// refused, a ServiceFault when the service cannot be reached, and an
// AbortError when `signal` ends it first (the service then stops measuring
// and writes nothing).
export async function writeTags(paths, album, signal) {
  let res;
  try {
    res = await fetch('/write-tags', {
      method: 'POST', credentials: 'same-origin', cache: 'no-store', signal,
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ paths, album }),
    });
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new ServiceFault('down', NOT_ANSWERING);
  }
  let body = null;
  try { body = await res.json(); } catch (_) { body = null; }
  if (res.ok && body && Array.isArray(body.files)) return body;
  throw faultFromStatus(res.status, res.statusText, body && typeof body.error === 'string' ? body.error : null);
}

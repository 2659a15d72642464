// The page's client of the local service: a file's bytes from
// /load-local-file (through the loading worker where one can run), its
// loudness from /analyse (from /upload where the service has no /analyse),
// the files the application was opened with from /opened-files. A failure to reach the service, or a refusal of the page as
// a whole, is a ServiceFault; any other failure carries the service's own
// text.
import { readMeasurement } from './analysis.js';
import { decodeBase64 } from './base64.js';
import { extensionOf } from './format.js';

const MIME_TYPES = {
  '.wav': 'audio/wav', '.flac': 'audio/flac', '.mp3': 'audio/mpeg', '.m4a': 'audio/mp4',
  '.aac': 'audio/aac', '.ogg': 'audio/ogg', '.aif': 'audio/aiff', '.aiff': 'audio/aiff',
};

// A failure to reach the service or one that the service refused as a whole:
// it shows in the row and in the banner.
export class ServiceFault extends Error {
  constructor(kind, message) { super(message); this.kind = kind; }
}

const NOT_ANSWERING = 'The service did not answer.';

function faultFromStatus(status, statusText, bodyError) {
  if (status === 403) return new ServiceFault('forbidden', bodyError || 'Forbidden');
  if (status === 413) return new Error('The file is too large to measure (the limit is 500 MiB).');
  if (bodyError) return new Error(bodyError);
  return new Error(`The service answered ${status}${statusText ? ' ' + statusText : ''}.`);
}

// The loading worker's code travels in the page itself, in the element with
// the id "loader-worker" (see loader_worker.js), and starts from a Blob URL.
let loader = null;          // the worker, or false when none can be made
let loaderSeq = 0;
const loaderWaiting = new Map();

function getLoader() {
  if (loader !== null) return loader;
  try {
    const source = document.getElementById('loader-worker').textContent;
    const url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
    loader = new Worker(url);
    loader.onmessage = (event) => {
      const pending = loaderWaiting.get(event.data.id);
      if (!pending) return;
      loaderWaiting.delete(event.data.id);
      pending(event.data);
    };
    loader.onerror = () => {
      // A broken worker fails what it holds; later loads run on the page.
      for (const pending of loaderWaiting.values()) pending({ ok: false, error: 'The loader stopped unexpectedly.' });
      loaderWaiting.clear();
      loader = false;
    };
  } catch (_) {
    loader = false;
  }
  return loader;
}

function loadUrl(path) {
  return new URL('/load-local-file?path=' + encodeURIComponent(path), location.href).href;
}

// Loads a local file through the service and gives its bytes as a Blob.
export async function loadLocalFile(path, name) {
  const type = MIME_TYPES[extensionOf(name)] || 'application/octet-stream';
  const worker = getLoader();
  let answer;
  if (worker) {
    const id = ++loaderSeq;
    answer = await new Promise((resolve) => {
      loaderWaiting.set(id, resolve);
      worker.postMessage({ id, url: loadUrl(path), type });
    });
    // A worker whose requests the service refuses or cannot reach while the
    // page itself can (a web view that keeps the session cookie from
    // workers, say) is given up for loading on the page.
    if (!answer.ok && (answer.network || answer.status === 403)) {
      const onPage = await loadOnPage(path);
      if (onPage.ok || (!onPage.network && onPage.status !== 403)) loader = false;
      answer = onPage;
    }
  } else {
    answer = await loadOnPage(path);
  }
  if (answer.ok) return { blob: answer.blob || new Blob([answer.buffer], { type }), filename: answer.filename };
  if (answer.network) throw new ServiceFault('down', NOT_ANSWERING);
  if (answer.status) throw faultFromStatus(answer.status, answer.statusText, answer.error);
  throw new Error(answer.error || 'The file could not be loaded.');
}

async function loadOnPage(path) {
  let res;
  try {
    res = await fetch(loadUrl(path), { credentials: 'same-origin', cache: 'no-store' });
  } catch (err) {
    return { ok: false, network: true, error: String(err.message || err) };
  }
  let body = null;
  try { body = await res.json(); } catch (_) { body = null; }
  if (!res.ok || !body || typeof body.content !== 'string') {
    return { ok: false, status: res.status, statusText: res.statusText,
      error: body && typeof body.error === 'string' ? body.error : null };
  }
  try {
    const bytes = await decodeBase64(body.content, true);
    return { ok: true, filename: body.filename, buffer: bytes.buffer };
  } catch (err) {
    return { ok: false, status: res.status, error: String(err.message || err) };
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

// Whether the service answers /analyse; an older one answers 404 and
// measures through /upload only, so the page asks it there from then on.
let analyseRoute = '/analyse';

// Posts a file to the measuring route; gives what readMeasurement reads of
// the answer, or throws with the service's own error text.
export async function measureFile(blob, name) {
  const route = analyseRoute;
  let res = await postFile(route, blob, name);
  if (res.status === 404 && route === '/analyse') {
    analyseRoute = '/upload';
    res = await postFile(analyseRoute, blob, name);
  }
  let body = null;
  try { body = await res.json(); } catch (_) { body = null; }
  if (res.ok) {
    const measured = readMeasurement(body);
    if (measured) return measured;
    throw new Error('The service gave an answer that could not be read.');
  }
  throw faultFromStatus(res.status, res.statusText, body && typeof body.error === 'string' ? body.error : null);
}

async function postFile(route, blob, name) {
  const form = new FormData();
  form.append('file', blob, name);
  try {
    return await fetch(route, { method: 'POST', body: form, credentials: 'same-origin', cache: 'no-store' });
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
  let res;
  try {
    res = await fetch('/opened-files', { credentials: 'same-origin', cache: 'no-store' });
  } catch (_) {
    throw new ServiceFault('down', NOT_ANSWERING);
  }
  if (res.status === 403) throw new ServiceFault('forbidden', 'Forbidden');
  let body = null;
  try { body = await res.json(); } catch (_) { body = null; }
  if (!res.ok || !body || !Array.isArray(body.files)) {
    throw new Error(`The service answered ${res.status}${body && body.error ? ': ' + body.error : ''}.`);
  }
  return body.files;
}

// The loading worker: fetches a file through the service and turns its base64
// text into a Blob away from the page's thread, so that a large file never
// stalls the page. The page carries this code as text and starts it from a
// Blob URL (see service.js). Messages in: {id, url, type}; out: {id, ok,
// filename, blob} or {id, ok: false, network | status, statusText, error}.
import { decodeBase64 } from './base64.js';

self.onmessage = async (event) => {
  const { id, url, type } = event.data;
  let res;
  try {
    res = await fetch(url, { credentials: 'same-origin', cache: 'no-store' });
  } catch (err) {
    self.postMessage({ id, ok: false, network: true, error: String((err && err.message) || err) });
    return;
  }
  try {
    let body = null;
    try { body = await res.json(); } catch (_) { body = null; }
    if (!res.ok || !body || typeof body.content !== 'string') {
      self.postMessage({ id, ok: false, status: res.status, statusText: res.statusText,
        error: body && typeof body.error === 'string' ? body.error : null });
      return;
    }
    // The Blob is made here: copying a large file into it would stall the page.
    const blob = new Blob([await decodeBase64(body.content, false)], { type });
    self.postMessage({ id, ok: true, filename: body.filename, blob });
  } catch (err) {
    self.postMessage({ id, ok: false, status: res.status, error: String((err && err.message) || err) });
  }
};

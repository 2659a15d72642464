// How values read on the page: numbers with a typographic minus, signed
// gains, lengths as m:ss, positions to the millisecond, rates in kHz, and the
// names of a file's states.
// Pure functions, shared by every view.

export const MINUS = '\u2212';

export const STATE_LABEL = { waiting: 'Waiting', measuring: 'Measuring', done: 'Measured', failed: 'Failed' };

export function fmtNumber(x, digits) {
  const s = x.toFixed(digits);
  if (Number(s) === 0) return (0).toFixed(digits);
  return s.replace('-', MINUS);
}

export function fmtSigned(x, digits) {
  const s = fmtNumber(x, digits);
  return s.startsWith(MINUS) || Number(x.toFixed(digits)) === 0 ? s : '+' + s;
}

// Elapsed time counts whole seconds down; a length is rounded to the nearest.
export function fmtTime(seconds, rounded) {
  if (!Number.isFinite(seconds) || seconds < 0) return '0:00';
  const s = rounded ? Math.round(seconds) : Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

// A position to the millisecond: m:ss.mmm (h:mm:ss.mmm from an hour on).
export function fmtPosition(seconds) {
  const ms = Math.round(Math.max(0, seconds) * 1000);
  return `${fmtTime(Math.floor(ms / 1000))}.${String(ms % 1000).padStart(3, '0')}`;
}

export function fmtRate(rate) {
  const k = rate / 1000;
  return Number.isInteger(k) ? String(k) : String(Number(k.toFixed(2)));
}

export function baseName(path) {
  const i = path.lastIndexOf('/');
  return i >= 0 ? path.slice(i + 1) : path;
}

export function extensionOf(name) {
  const i = name.lastIndexOf('.');
  return i > 0 ? name.slice(i).toLowerCase() : '';
}

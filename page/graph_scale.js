// The loudness graph's arithmetic: the short-term series as points in time,
// shifted by a gain; the loudness scale and its grid; the time axis, its
// ticks and the way back from a click to a time; the line's path, broken
// where the series has no value; where the true peak is drawn. Pure.

const finite = (x) => typeof x === 'number' && Number.isFinite(x);

// The series ({step, values}) as points {time, value}: value i at
// (i + 1) * step seconds, moved by `shift` dB; null values stay null.
export function seriesPoints(series, shift = 0) {
  if (!series) return [];
  return series.values.map((v, i) => ({ time: (i + 1) * series.step, value: finite(v) ? v + shift : null }));
}

// The length the graph spans: the file's duration when known, else the series' end; null when neither.
export function graphDuration(duration, series) {
  if (finite(duration) && duration > 0) return duration;
  if (series && series.values.length) return series.values.length * series.step;
  return null;
}

// The loudness scale {top, bottom} (LUFS, multiples of 3) that shows every
// value and every line with a margin of at least 1 LU, at least `minSpan`
// high. Above `maxSpan` the lowest values give way (they are drawn at the
// bottom edge), never a line.
export function levelScale(values, lines, { minSpan = 12, maxSpan = 48 } = {}) {
  const known = values.filter(finite);
  const marks = lines.filter(finite);
  const all = known.concat(marks);
  if (!all.length) return { top: 0, bottom: -minSpan };
  const top = Math.ceil((Math.max(...all) + 1) / 3) * 3;
  let bottom = Math.floor((Math.min(...all) - 1) / 3) * 3;
  if (top - bottom > maxSpan) {
    const lowestLine = marks.length ? Math.floor((Math.min(...marks) - 1) / 3) * 3 : Infinity;
    bottom = Math.min(top - maxSpan, lowestLine);
  }
  if (top - bottom < minSpan) bottom = top - minSpan;
  return { top, bottom };
}

// Grid values of the scale: the smallest of 3, 6, 12, 24 LU steps that keeps
// lines at least `minPx` apart on a plot `height` px high.
export function levelGrid({ top, bottom }, height, minPx = 18) {
  let step = 3;
  while (step < 24 && height * step / (top - bottom) < minPx) step *= 2;
  const lines = [];
  for (let v = Math.ceil(bottom / step) * step; v <= top; v += step) lines.push(v);
  return { step, lines };
}

const TIME_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 14400];

// Time ticks (seconds) from 0 to `duration`, the smallest step of
// TIME_STEPS that keeps ticks at least `minPx` apart across `width` px.
export function timeTicks(duration, width, minPx = 56) {
  if (!finite(duration) || duration <= 0 || width <= 0) return { step: null, ticks: [] };
  const step = TIME_STEPS.find((s) => width * s / duration >= minPx) || TIME_STEPS[TIME_STEPS.length - 1];
  const ticks = [];
  for (let t = 0; t <= duration + 1e-9; t += step) ticks.push(t);
  return { step, ticks };
}

const clamp01 = (x) => Math.min(1, Math.max(0, x));

// The mapping between time (0..duration s) and x (left..left + width), both ways, clamped to the plot.
export function timeAxis(duration, left, width) {
  return {
    x: (t) => left + clamp01(t / duration) * width,
    time: (x) => clamp01((x - left) / width) * duration,
  };
}

// The mapping from loudness to y: `top` at y = `y0`, `bottom` at y0 + height; clamped to the plot.
export function levelAxis({ top, bottom }, y0, height) {
  return (v) => y0 + clamp01((top - v) / (top - bottom)) * height;
}

// An SVG path through the points, broken at every null value; a point
// alone between gaps is a segment of no length (a dot with round caps).
export function linePath(points, x, y) {
  const parts = [];
  points.forEach((p, i) => {
    if (p.value === null) return;
    const xy = `${x(p.time).toFixed(1)} ${y(p.value).toFixed(1)}`;
    const starts = i === 0 || points[i - 1].value === null;
    const ends = i === points.length - 1 || points[i + 1].value === null;
    parts.push(`${starts ? 'M' : 'L'}${xy}`);
    if (starts && ends) parts.push(`L${xy}`);
  });
  return parts.join('');
}

// Where the true peak is drawn (at its position, the end at most), and
// whether it is a wrap-around peak, as the service said (`wraps`: it lies
// between the file's last sample and its first, the measurement treating the
// file as a repeating block, so an abrupt end meets the start): {time, wrap},
// or null without a position.
export function peakMark(position, duration, wraps) {
  if (!finite(position) || position < 0) return null;
  const end = finite(duration) && duration > 0 ? duration : null;
  return { time: end === null ? position : Math.min(position, end), wrap: wraps === true };
}

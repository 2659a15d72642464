// The level meter: an RMS bar and a held peak mark per channel, in dBFS after
// the gain, drawn on a canvas each frame while something plays; the readout
// beside it gives the held peak. Each frame also moves the position display.
import { audio, graph } from './audio_graph.js';
import { $ } from './dom.js';
import { fmtNumber } from './format.js';
import { renderTime } from './player_view.js';

const meter = { canvas: $('#meter'), holds: [-Infinity, -Infinity], holdAt: [0, 0], lastText: 0, data: null, running: false };
const METER_FLOOR = -60;
const METER_TOP = 3;

function meterX(db, w) {
  const clamped = Math.max(METER_FLOOR, Math.min(METER_TOP, db));
  return (clamped - METER_FLOOR) / (METER_TOP - METER_FLOOR) * w;
}

export function drawMeter(levels) {
  const canvas = meter.canvas;
  const ratio = window.devicePixelRatio || 1;
  const w = canvas.clientWidth || 150;
  const h = canvas.clientHeight || 22;
  if (canvas.width !== Math.round(w * ratio)) { canvas.width = Math.round(w * ratio); canvas.height = Math.round(h * ratio); }
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  const css = getComputedStyle(document.documentElement);
  const bg = css.getPropertyValue('--meter-bg').trim();
  const ok = css.getPropertyValue('--meter-ok').trim();
  const hot = css.getPropertyValue('--meter-hot').trim();
  const over = css.getPropertyValue('--meter-over').trim();
  g.clearRect(0, 0, w, h);
  const barH = (h - 3) / 2;
  for (let ch = 0; ch < 2; ch++) {
    const top = ch * (barH + 3);
    g.fillStyle = bg;
    g.fillRect(0, top, w, barH);
    const level = levels ? levels[ch] : null;
    if (level) {
      const xr = meterX(level.rms, w);
      const x18 = meterX(-18, w);
      const x0 = meterX(-1, w);
      g.fillStyle = ok;
      g.fillRect(0, top, Math.min(xr, x18), barH);
      if (xr > x18) { g.fillStyle = hot; g.fillRect(x18, top, Math.min(xr, x0) - x18, barH); }
      if (xr > x0) { g.fillStyle = over; g.fillRect(x0, top, xr - x0, barH); }
      const hold = meter.holds[ch];
      if (hold > METER_FLOOR) {
        const xp = meterX(hold, w);
        g.fillStyle = hold > -1 ? over : css.getPropertyValue('--text').trim();
        g.fillRect(Math.max(0, xp - 1.5), top, 2, barH);
      }
    }
  }
  // 0 dBFS tick
  g.fillStyle = over;
  g.fillRect(meterX(0, w) - 0.5, 0, 1, h);
}

function meterFrame(now) {
  if (!graph.analysers || audio.paused) {
    meter.running = false;
    meter.holds = [-Infinity, -Infinity];
    drawMeter(null);
    $('#meter-readout').textContent = '−∞ dBFS';
    return;
  }
  const levels = graph.analysers.map((analyser, ch) => {
    if (!meter.data || meter.data.length !== analyser.fftSize) meter.data = new Float32Array(analyser.fftSize);
    analyser.getFloatTimeDomainData(meter.data);
    let peak = 0;
    let sum = 0;
    for (const v of meter.data) {
      const a = Math.abs(v);
      if (a > peak) peak = a;
      sum += v * v;
    }
    const peakDb = peak > 0 ? 20 * Math.log10(peak) : -Infinity;
    const rmsDb = sum > 0 ? 10 * Math.log10(sum / meter.data.length) : -Infinity;
    if (peakDb >= meter.holds[ch] || now - meter.holdAt[ch] > 1500) {
      meter.holds[ch] = peakDb;
      meter.holdAt[ch] = now;
    }
    return { peak: peakDb, rms: rmsDb };
  });
  drawMeter(levels);
  if (now - meter.lastText > 250) {
    meter.lastText = now;
    const p = Math.max(meter.holds[0], meter.holds[1]);
    $('#meter-readout').textContent = Number.isFinite(p) ? `${fmtNumber(p, 1)} dBFS` : '−∞ dBFS';
  }
  renderTime();
  requestAnimationFrame(meterFrame);
}

export function startMeter() {
  if (meter.running) return;
  meter.running = true;
  requestAnimationFrame(meterFrame);
}

// The loudness graph of the selected file: its short-term loudness over time
// as a line, the target and its integrated loudness as level lines, where its
// true peak lies, and a playhead that follows playback; shifted by the file's
// gain while "Normalised" is on, so it shows what the listener hears. Below
// it, the file's measured values and its delivery check. Draws only: main.js
// takes the clicks, and graphTimeAt tells it which time a click meant.
import { audio } from './audio_graph.js';
import { deliveryById, entryDelivery, verdictText } from './delivery.js';
import { $, clearDrawing, el, svg } from './dom.js';
import { entryPeak, entryPlr } from './dynamics.js';
import { fmtNumber, fmtPosition, fmtSigned, fmtTime, STATE_LABEL } from './format.js';
import {
  graphDuration, levelAxis, levelGrid, levelScale, linePath, peakMark, seriesPoints, timeAxis, timeTicks,
} from './graph_scale.js';
import { byId, gainOf, state } from './state.js';

const LEFT = 40;
const RIGHT = 108;
const TOP = 10;
const BOTTOM = 18;

// What is drawn now: the file, and the time axis while it has a series.
const shown = { id: null, axis: null, plot: null, playhead: null };

// The gain the graph moves the file's values by.
function shiftOf(entry) {
  const c = gainOf(entry);
  return c && state.normalised ? c.gain : 0;
}

function message(box, width, height, text) {
  box.append(svg('text', { x: width / 2, y: height / 2, 'text-anchor': 'middle', class: 'empty', 'aria-hidden': 'true' }, text));
  box.setAttribute('aria-label', `Loudness over time: ${text}`);
}

export function renderLoudnessGraph() {
  const box = $('#graph');
  const { width, height } = clearDrawing(box);
  Object.assign(shown, { id: null, axis: null, plot: null, playhead: null });
  const entry = byId(state.selectedId);
  $('#graph-file').textContent = entry ? entry.name : '';
  $('#graph-heard').textContent = '';
  renderFacts(entry);
  if (!entry) { message(box, width, height, state.entries.length ? 'Select a file to see its loudness over time' : 'The selected file’s loudness over time appears here'); return; }
  shown.id = entry.id;
  if (entry.state !== 'done') {
    message(box, width, height, entry.state === 'failed' ? 'Not measured' : `${STATE_LABEL[entry.state]}…`);
    return;
  }
  const duration = graphDuration(entry.info.duration, entry.shortTerm);
  if (!entry.shortTerm || duration === null) {
    message(box, width, height, 'The service gave no loudness over time for this file');
    return;
  }

  const shift = shiftOf(entry);
  $('#graph-heard').textContent = state.normalised ? ` · heard at ${fmtSigned(shift, 1)} dB` : ' · as it is';
  const points = seriesPoints(entry.shortTerm, shift);
  const integrated = entry.lufs + shift;
  const scale = levelScale(points.map((p) => p.value), [state.target, integrated]);
  const plotW = width - LEFT - RIGHT;
  const plotH = height - TOP - BOTTOM;
  const axis = timeAxis(duration, LEFT, plotW);
  const y = levelAxis(scale, TOP, plotH);
  Object.assign(shown, { axis, plot: { left: LEFT, top: TOP, width: plotW, height: plotH } });

  for (const v of levelGrid(scale, plotH).lines) {
    box.append(svg('line', { x1: LEFT, x2: LEFT + plotW, y1: y(v), y2: y(v), class: 'grid' }));
    box.append(svg('text', { x: LEFT - 6, y: y(v) + 3.5, 'text-anchor': 'end' }, fmtNumber(v, 0)));
  }
  const ticks = timeTicks(duration, plotW).ticks;
  ticks.forEach((t, i) => {
    const x = axis.x(t);
    if (i > 0) box.append(svg('line', { x1: x, x2: x, y1: TOP, y2: TOP + plotH, class: 'grid time' }));
    const last = x > LEFT + plotW - 16;
    box.append(svg('text', { x, y: height - 4, 'text-anchor': i === 0 ? 'start' : last ? 'end' : 'middle', class: 'x-label' }, fmtTime(t)));
  });

  // The area a click seeks in, under the lines so that their titles show.
  box.append(svg('rect', { x: LEFT, y: TOP, width: plotW, height: plotH, class: 'hit' }));
  box.append(svg('line', { x1: LEFT, x2: LEFT + plotW, y1: y(state.target), y2: y(state.target), class: 'target' }));
  box.append(svg('line', { x1: LEFT, x2: LEFT + plotW, y1: y(integrated), y2: y(integrated), class: 'integrated' }));
  let ty = y(state.target) + 3.5;
  let iy = y(integrated) + 3.5;
  if (Math.abs(ty - iy) < 12) { if (ty > iy) ty = iy + 12; else iy = ty + 12; }
  box.append(svg('text', { x: LEFT + plotW + 6, y: ty, class: 'target-label' }, `Target ${fmtNumber(state.target, 1)}`));
  box.append(svg('text', { x: LEFT + plotW + 6, y: iy, class: 'integrated-label' }, `Integrated ${fmtNumber(integrated, 1)}`));

  box.append(svg('path', { d: linePath(points, axis.x, y), class: 'series' }));

  const peak = peakMark(entry.truePeakPosition, duration, entry.truePeakWraps);
  const peakValue = entryPeak(entry);
  if (peak) {
    const x = axis.x(peak.time);
    const label = `${peak.wrap ? 'Wrap-around true peak' : 'True peak'}${peakValue === null ? '' : ' ' + fmtNumber(peakValue + shift, 1)}`;
    const group = svg('g', { class: 'peak' + (peak.wrap ? ' wrap' : '') });
    group.append(svg('title', {}, `${label} dBTP at ${fmtPosition(peak.time)}` +
      (peak.wrap ? ': between the file’s last sample and its first, where its end meets its start' : '')));
    group.append(svg('line', { x1: x, x2: x, y1: TOP, y2: TOP + plotH, class: 'peak-line' }));
    group.append(svg('path', { d: `M${x - 4} ${TOP - 1}h8l-4 6z`, class: 'peak-head' }));
    const nearRight = x > LEFT + plotW * 0.6;
    group.append(svg('text', { x: nearRight ? x - 6 : x + 6, y: TOP + 10, 'text-anchor': nearRight ? 'end' : 'start', class: 'peak-label' }, label));
    box.append(group);
  }

  const playhead = svg('line', { x1: LEFT, x2: LEFT, y1: TOP - 2, y2: TOP + plotH + 2, class: 'playhead' });
  shown.playhead = playhead;
  box.append(playhead);
  renderPlayhead();

  const known = points.filter((p) => p.value !== null).map((p) => p.value);
  box.setAttribute('aria-label', `Short-term loudness of ${entry.name} over ${fmtTime(duration, true)}` +
    (shift ? `, as heard with a gain of ${fmtSigned(shift, 1)} dB` : '') +
    (known.length ? `, from ${fmtNumber(Math.min(...known), 1)} to ${fmtNumber(Math.max(...known), 1)} LUFS` : '') +
    `; integrated ${fmtNumber(integrated, 1)} LUFS against the target of ${fmtNumber(state.target, 1)} LUFS` +
    (peak ? `; ${peak.wrap ? 'a wrap-around true peak' : 'true peak'} at ${fmtPosition(peak.time)}` : '') + '.');
}

// Moves the playhead to where the player is, in the graph of the playing file; hides it elsewhere.
export function renderPlayhead() {
  const line = shown.playhead;
  if (!line) return;
  const here = shown.id !== null && shown.id === state.currentId && Number.isFinite(audio.currentTime);
  line.classList.toggle('hidden', !here);
  if (!here) return;
  const x = shown.axis.x(audio.currentTime).toFixed(1);
  line.setAttribute('x1', x);
  line.setAttribute('x2', x);
}

let following = false;

// Moves the playhead each frame while something plays.
export function followPlayback() {
  if (following) return;
  following = true;
  const frame = () => {
    renderPlayhead();
    if (audio.paused) { following = false; return; }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

// The file and time (seconds) a click on the graph points at, or null when
// it fell outside the plot of a drawn series.
export function graphTimeAt(event) {
  const entry = byId(shown.id);
  if (!entry || !shown.axis) return null;
  const box = $('#graph');
  const bounds = box.getBoundingClientRect();
  const view = box.viewBox.baseVal;
  const x = (event.clientX - bounds.left) * view.width / bounds.width;
  const y = (event.clientY - bounds.top) * view.height / bounds.height;
  const { left, top, width, height } = shown.plot;
  if (x < left - 2 || x > left + width + 2 || y < top - 2 || y > top + height + 2) return null;
  return { entry, time: shown.axis.time(x) };
}

// The selected file's measured values and its delivery check, under the graph.
function renderFacts(entry) {
  const facts = $('#graph-facts');
  if (!entry || entry.state !== 'done') { facts.replaceChildren(); facts.hidden = true; return; }
  facts.hidden = false;
  const fact = (label, value, title) => el('span', { class: 'fact', title }, el('span', { class: 'label', text: `${label} ` }), el('b', { text: value }));
  const unit = (x, digits, u) => (x === null ? '—' : `${fmtNumber(x, digits)} ${u}`);
  const peak = entryPeak(entry);
  const at = peakMark(entry.truePeakPosition, graphDuration(entry.info.duration, entry.shortTerm), entry.truePeakWraps);
  const plr = entryPlr(entry);
  const parts = [
    fact('Integrated', unit(entry.lufs, 1, 'LUFS')),
    fact('LRA', unit(entry.loudnessRange, 1, 'LU'), 'Loudness range'),
    fact('Max momentary', unit(entry.maxMomentary, 1, 'LUFS'), 'Highest momentary loudness (400 ms)'),
    fact('Max short-term', unit(entry.maxShortTerm, 1, 'LUFS'), 'Highest short-term loudness (3 s)'),
    fact('True peak', peak === null ? '—' : `${fmtNumber(peak, 1)} dBTP` +
      (at === null ? '' : ` at ${fmtPosition(at.time)}${at.wrap ? ' (wrap-around)' : ''}`),
    entry.channelTruePeaks ? `By channel: ${entry.channelTruePeaks.map((v) => (v === null ? '—' : fmtNumber(v, 2))).join(', ')} dBTP` : null),
    fact('PLR', unit(plr, 1, 'LU'), 'Peak to loudness ratio: true peak minus integrated loudness'),
  ];
  const delivery = deliveryById(state.deliveryId);
  if (delivery) {
    const check = entryDelivery(entry, delivery, state);
    const mark = (label, c) => el('span', { class: `fact check ${c.verdict}` },
      el('span', { class: 'label', text: `${label} ` }), el('b', { text: verdictText(c) }));
    parts.push(el('span', { class: 'delivery-facts' }, el('span', { class: 'label', text: `${delivery.name}: ` }),
      mark('as is', check.asIs), el('span', { class: 'label', text: ' · ' }), mark('normalised', check.normalised)));
  }
  facts.replaceChildren(...parts);
}

// The overview: each file's loudness as a dot against the target line, its
// highest true peak (the one the gain is held down by) as a mark against the
// ceiling line, in the table's order. A column per file selects it (main.js
// takes the clicks by data-id).
import { $, clearDrawing, svg } from './dom.js';
import { entryPeak } from './dynamics.js';
import { fmtNumber, fmtSigned, STATE_LABEL } from './format.js';
import { byId, gainOf, isSelected, sortedEntries, state } from './state.js';

export function renderChart() {
  const chart = $('#chart');
  const { width, height } = clearDrawing(chart);
  const order = sortedEntries();
  const measured = order.filter((e) => e.state === 'done');
  if (!measured.length) {
    const busy = state.entries.some((e) => e.state === 'waiting' || e.state === 'measuring');
    const text = busy ? 'Measuring…' : state.entries.length ? 'No file could be measured' : 'Measured files appear here';
    chart.append(svg('text', { x: width / 2, y: height / 2, 'text-anchor': 'middle', class: 'empty', 'aria-hidden': 'true' }, text));
    chart.setAttribute('aria-label', `Overview: ${text}`);
    return;
  }
  const values = [state.target, state.ceiling];
  for (const e of measured) {
    values.push(e.lufs);
    const peak = entryPeak(e);
    if (peak !== null) values.push(peak);
  }
  let top = Math.ceil((Math.max(...values) + 1) / 6) * 6;
  let bottom = Math.floor((Math.min(...values) - 1) / 6) * 6;
  if (top - bottom < 18) bottom = top - 18;
  const left = 40;
  const right = 96;
  const padTop = 8;
  const padBottom = 16;
  const plotW = width - left - right;
  const plotH = height - padTop - padBottom;
  const y = (v) => padTop + (top - v) / (top - bottom) * plotH;
  let step = 6;
  while (plotH / ((top - bottom) / step) < 20) step *= 2;
  for (let v = bottom; v <= top; v += step) {
    chart.append(svg('line', { x1: left, x2: left + plotW, y1: y(v), y2: y(v), class: 'grid' }));
    chart.append(svg('text', { x: left - 6, y: y(v) + 3.5, 'text-anchor': 'end' }, fmtNumber(v, 0)));
  }

  const all = order;
  const colW = plotW / all.length;
  const r = Math.max(2, Math.min(5, colW / 3));
  all.forEach((entry, i) => {
    const cx = left + colW * (i + 0.5);
    const group = svg('g', { 'data-id': entry.id });
    const col = svg('rect', { x: left + colW * i, y: padTop, width: colW, height: plotH, class: 'col' + (isSelected(entry) ? ' selected' : '') });
    group.append(col);
    if (entry.state === 'done') {
      const c = gainOf(entry);
      const peak = entryPeak(entry);
      const tipLines = [`${entry.name}`, `Loudness ${fmtNumber(entry.lufs, 1)} LUFS`,
        peak === null ? 'True peak unknown' : `True peak ${fmtNumber(peak, 1)} dBTP`,
        `${c.album ? 'Album gain' : 'Gain'} ${fmtSigned(c.gain, 1)} dB${c.limited ? ' (limited)' : ''}`];
      group.append(svg('title', {}, tipLines.join('\n')));
      if (peak !== null) {
        group.append(svg('line', { x1: cx, x2: cx, y1: y(entry.lufs), y2: y(peak), class: 'stem' }));
        const half = Math.max(3, Math.min(8, colW / 2.5));
        group.append(svg('line', { x1: cx - half, x2: cx + half, y1: y(peak), y2: y(peak),
          class: 'tp' + (peak > state.ceiling ? ' over' : '') }));
      }
      group.append(svg('circle', { cx, cy: y(entry.lufs), r, class: 'lufs' + (c.limited ? ' limited' : '') }));
    } else {
      group.append(svg('title', {}, `${entry.name}: ${STATE_LABEL[entry.state].toLowerCase()}`));
    }
    if (colW >= 14 || (i + 1) % Math.ceil(14 / colW) === 0) {
      group.append(svg('text', { x: cx, y: height - 3, 'text-anchor': 'middle', class: 'x-label' }, String(entry.index)));
    }
    chart.append(group);
  });
  chart.append(svg('line', { x1: left, x2: left + plotW, y1: y(state.target), y2: y(state.target), class: 'target' }));
  chart.append(svg('line', { x1: left, x2: left + plotW, y1: y(state.ceiling), y2: y(state.ceiling), class: 'ceiling' }));
  let ty = y(state.target) + 3.5;
  let cy = y(state.ceiling) + 3.5;
  if (Math.abs(ty - cy) < 12) { if (ty > cy) ty = cy + 12; else cy = ty + 12; }
  chart.append(svg('text', { x: left + plotW + 6, y: ty, class: 'target-label' }, `Target ${fmtNumber(state.target, 1)}`));
  chart.append(svg('text', { x: left + plotW + 6, y: cy, class: 'ceiling-label' }, `Ceiling ${fmtNumber(state.ceiling, 1)}`));

  const above = measured.filter((e) => (entryPeak(e) ?? -Infinity) > state.ceiling).length;
  const limited = measured.filter((e) => gainOf(e).limited).length;
  chart.setAttribute('aria-label',
    `Loudness of ${measured.length} measured file${measured.length === 1 ? '' : 's'} against the target of ${fmtNumber(state.target, 1)} LUFS, ` +
    `from ${fmtNumber(Math.min(...measured.map((e) => e.lufs)), 1)} to ${fmtNumber(Math.max(...measured.map((e) => e.lufs)), 1)} LUFS; ` +
    `${above} with a true peak above the ceiling of ${fmtNumber(state.ceiling, 1)} dBTP; ${limited} with the gain limited by the ceiling.`);
}

export function renderChartSelection() {
  for (const group of $('#chart').querySelectorAll('g[data-id]')) {
    const rect = group.querySelector('rect');
    const entry = byId(Number(group.dataset.id));
    if (rect) rect.setAttribute('class', 'col' + (entry && isSelected(entry) ? ' selected' : ''));
  }
}

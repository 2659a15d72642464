// The table of files: its sortable head, one row per file with what is known
// of it, the row of the playing file, the selected row; the dynamics columns
// (LRA, max short-term, PLR) when shown, the delivery check's two columns
// when a delivery is chosen. Draws only: clicks on rows, their buttons and
// the head are taken by main.js, from the data-id, data-action and data-sort
// attributes drawn here.
import { audio } from './audio_graph.js';
import { deliveryById, entryDelivery, verdictText } from './delivery.js';
import { $, el, svg, SVG_NS } from './dom.js';
import { entryPeak, entryPlr } from './dynamics.js';
import { fmtNumber, fmtRate, fmtSigned, fmtTime, STATE_LABEL } from './format.js';
import { canPlay, gainOf, isSelected, sortedEntries, state } from './state.js';

export const COLUMNS = [
  { key: 'index', label: '#', left: true, cls: 'c-index', sortLabel: 'order added' },
  { key: 'name', label: 'File', left: true, cls: 'c-name', sortLabel: 'file name' },
  { key: 'duration', label: 'Length', short: 'Time', cls: 'c-dur', sortLabel: 'length' },
  { key: 'channels', label: 'Ch', cls: 'c-ch', title: 'Channels', sortLabel: 'channels' },
  { key: 'rate', label: 'Rate', unit: 'kHz', cls: 'c-rate', title: 'Sample rate of the file', sortLabel: 'sample rate' },
  { key: 'lufs', label: 'Loudness', short: 'Loud.', unit: 'LUFS', cls: 'c-lufs', title: 'Integrated loudness', sortLabel: 'integrated loudness' },
  { key: 'truePeak', label: 'True peak', short: 'TP', unit: 'dBTP', cls: 'c-tp', title: 'True peak of the highest channel', sortLabel: 'true peak' },
  { key: 'gain', label: 'Gain', unit: 'dB', cls: 'c-gain', title: 'Gain to the target', sortLabel: 'gain' },
  { key: 'predicted', label: 'New peak', short: 'TP after', unit: 'dBTP', cls: 'c-pred', title: 'Predicted true peak after the gain', sortLabel: 'peak after gain' },
  { key: 'lra', label: 'LRA', unit: 'LU', cls: 'c-lra', group: 'dynamics', title: 'Loudness range', sortLabel: 'loudness range' },
  { key: 'maxShortTerm', label: 'Max short', short: 'Max S', unit: 'LUFS', cls: 'c-maxs', group: 'dynamics', title: 'Highest short-term loudness (3 s)', sortLabel: 'highest short-term loudness' },
  { key: 'plr', label: 'PLR', unit: 'LU', cls: 'c-plr', group: 'dynamics', title: 'Peak to loudness ratio: true peak minus integrated loudness', sortLabel: 'peak to loudness ratio' },
  { key: 'checkAsIs', label: 'As is', unit: 'check', cls: 'c-check', group: 'delivery', title: 'Delivery check of the file as it is', sortLabel: 'delivery check as it is' },
  { key: 'checkNormalised', label: 'Normalised', short: 'Norm.', unit: 'check', cls: 'c-check-norm', group: 'delivery', title: 'Delivery check as played normalised', sortLabel: 'delivery check normalised' },
  { key: 'state', label: 'Status', cls: 'c-state', sortLabel: 'status' },
];

// Shown by default from this width on; below it they would squeeze the names.
export const DYNAMICS_WIDTH = '(min-width: 900px)';

// Whether the LRA, max short-term and PLR columns show: the user's choice,
// else whether the window is wide enough for them.
export function dynamicsShown() {
  if (state.showDynamics !== null) return state.showDynamics;
  return !window.matchMedia || window.matchMedia(DYNAMICS_WIDTH).matches;
}

export function visibleColumns() {
  const dynamics = dynamicsShown();
  const delivery = deliveryById(state.deliveryId) !== null;
  return COLUMNS.filter((c) => !c.group || (c.group === 'dynamics' ? dynamics : delivery));
}

export function renderHead() {
  const row = $('#head-row');
  row.replaceChildren();
  const columns = visibleColumns();
  const delivery = deliveryById(state.deliveryId);
  $('#files').classList.toggle('dynamics', dynamicsShown());
  $('.tablewrap').classList.toggle('wide', dynamicsShown());
  $('#files-cols').replaceChildren(...columns.map((col) => el('col', { class: col.cls })));
  for (const col of columns) {
    const active = state.sort.key === col.key;
    const sortState = active ? (state.sort.dir > 0 ? 'ascending' : 'descending') : 'none';
    const arrow = active ? (state.sort.dir > 0 ? '▲' : '▼') : '';
    const title = col.group === 'delivery' ? `${col.title} (${delivery.name})` : col.title || col.label;
    const button = el('button', {
      type: 'button',
      title: `${title}: sort`,
      'data-sort': col.key,
      'aria-label': `${title}${col.unit && col.group !== 'delivery' ? ' (' + col.unit + ')' : ''}, sort by ${col.sortLabel}`,
    },
    el('span', { class: 'name' + (col.short ? ' long' : ''), text: col.label }),
    col.short ? el('span', { class: 'name short', text: col.short }) : null,
    el('span', { class: 'unit', 'aria-hidden': 'true' },
      col.left ? null : el('span', { class: 'arrow', text: arrow }),
      col.unit || '\u00a0',
      col.left ? el('span', { class: 'arrow', text: arrow }) : null));
    row.append(el('th', { scope: 'col', role: 'columnheader', class: col.left ? 'left' : null, 'aria-sort': sortState }, button));
  }
}

const rowNodes = new Map();

export function rowFor(entry) {
  let tr = rowNodes.get(entry.id);
  if (!tr) {
    tr = el('tr', { role: 'row', 'data-id': entry.id, tabindex: '-1' });
    rowNodes.set(entry.id, tr);
  }
  return tr;
}

function cell(text, cls, title) {
  return el('td', { role: 'gridcell', class: cls, title, text });
}

export function renderRow(entry) {
  const tr = rowFor(entry);
  const hadFocus = tr.contains(document.activeElement) ? (document.activeElement.dataset.action || 'row') : null;
  tr.dataset.state = entry.state;
  tr.classList.toggle('current', entry.id === state.currentId);
  tr.setAttribute('aria-selected', String(isSelected(entry)));
  if (entry.id === state.currentId) tr.setAttribute('aria-current', 'true');
  else tr.removeAttribute('aria-current');

  const cells = [];
  // Position, or a small animation when playing
  const indexCell = el('td', { role: 'gridcell', class: 'c-index left' });
  if (entry.id === state.currentId) {
    const eq = el('span', { class: 'eq' + (audio.paused ? ' paused' : ''), 'aria-hidden': 'true' }, el('i'), el('i'), el('i'));
    indexCell.append(eq, el('span', { class: 'sr-only', text: audio.paused ? 'Paused' : 'Playing' }));
  } else {
    indexCell.textContent = String(entry.index);
  }
  cells.push(indexCell);
  cells.push(el('td', { role: 'gridcell', class: 'c-name left', title: entry.path || entry.name, text: entry.name }));

  const info = entry.info;
  const unknownInfo = entry.infoRead ? 'Not known for this file' : 'Being read from the file';
  cells.push(info.duration !== null ? cell(fmtTime(info.duration, true), 'c-dur', `${info.duration.toFixed(2)} s`) : cell('—', 'c-dur muted', unknownInfo));
  cells.push(info.channels !== null ? cell(String(info.channels), 'c-ch') : cell('—', 'c-ch muted', unknownInfo));
  cells.push(info.rate !== null ? cell(fmtRate(info.rate), 'c-rate', `${info.rate} Hz`)
    : cell('—', 'c-rate muted', entry.infoRead ? 'The browser does not read the sample rate of this format' : unknownInfo));

  const columns = visibleColumns();
  // The measured values' columns: from the loudness to the last before the status.
  const spanned = String(columns.length - 1 - columns.findIndex((c) => c.key === 'lufs'));
  if (entry.state === 'failed') {
    cells.push(el('td', { role: 'gridcell', class: 'error-text', colspan: spanned, title: entry.error, text: entry.error }));
  } else if (entry.state === 'done') {
    const c = gainOf(entry);
    cells.push(cell(fmtNumber(entry.lufs, 1), 'c-lufs', `${fmtNumber(entry.lufs, 2)} LUFS`));
    cells.push(peakCell(entry));
    const gainCell = el('td', { role: 'gridcell', class: 'c-gain' }, fmtSigned(c.gain, 1));
    if (c.album) {
      gainCell.title = `Album gain ${fmtSigned(c.gain, 2)} dB${c.limited ? ', limited by the ceiling' : ''}`;
      gainCell.append(el('span', { class: 'badge album', text: 'album' }));
    } else if (c.limited) {
      const wanted = state.target - entry.lufs;
      gainCell.title = `Limited: the target needs ${fmtSigned(wanted, 2)} dB, the ceiling allows ${fmtSigned(c.gain, 2)} dB`;
      gainCell.append(el('span', { class: 'badge limited', text: 'limited' }));
    } else if (c.peakUnknown) {
      gainCell.title = 'True peak unknown: plain gain, which may clip';
      gainCell.append(el('span', { class: 'badge unknown', text: 'no TP' }));
    } else {
      gainCell.title = `${fmtSigned(c.gain, 2)} dB`;
    }
    cells.push(gainCell);
    if (c.predictedPeak === null) {
      cells.push(cell('?', 'c-pred muted', 'Unknown: the file has no true peak; a positive gain may clip'));
    } else {
      cells.push(cell(fmtNumber(c.predictedPeak, 1), 'c-pred' + (c.predictedPeak > 0 ? ' over' : ''),
        c.predictedPeak > 0 ? 'Clips: above 0 dBTP' : `${fmtNumber(c.predictedPeak, 2)} dBTP`));
    }
    if (dynamicsShown()) cells.push(...dynamicsCells(entry));
    const delivery = deliveryById(state.deliveryId);
    if (delivery) {
      const check = entryDelivery(entry, delivery, state);
      cells.push(verdictCell(check.asIs, 'c-check', `${delivery.name}, as it is`));
      cells.push(verdictCell(check.normalised, 'c-check-norm', `${delivery.name}, as played normalised`));
    }
  } else {
    const busy = entry.state === 'measuring';
    cells.push(el('td', { role: 'gridcell', class: 'progress-text', colspan: spanned },
      busy ? el('span', { class: 'spinner', 'aria-hidden': 'true' }) : null,
      el('span', { text: `${STATE_LABEL[entry.state]}…` })));
  }

  const status = el('div', { class: 'state' });
  status.append(el('span', { class: 'sr-only', text: STATE_LABEL[entry.state] }));
  if (entry.state === 'done') status.append(iconCheck());
  if (entry.state === 'failed') {
    status.append(el('button', { type: 'button', 'data-action': 'retry', 'aria-label': `Retry ${entry.name}`,
      title: 'Measure this file again', text: 'Retry' }));
  }
  if (canPlay(entry)) {
    const playingThis = entry.id === state.currentId && !audio.paused;
    status.append(el('button', { type: 'button', class: 'icon-only', 'data-action': 'play',
      'aria-label': `${playingThis ? 'Pause' : 'Play'} ${entry.name}`, title: playingThis ? 'Pause' : 'Play' },
    iconPlay(playingThis)));
  }
  cells.push(el('td', { role: 'gridcell', class: 'c-state' }, status));
  tr.replaceChildren(...cells);

  if (hadFocus) {
    const target = hadFocus === 'row' ? tr : tr.querySelector(`[data-action="${hadFocus}"]`) || tr;
    target.focus();
  }
}

const NOT_GIVEN = 'Not measured: the service gave no value';

// What the mark beside a sample peak says.
const SAMPLE_PEAK_REASON = 'Sample peak: this file could not be oversampled (too little memory set aside for measuring, or no resampler), so its true peak may be higher.';

// The highest true peak of any channel, the one the gain is held down by;
// a sample peak standing in for it is marked.
function peakCell(entry) {
  const peak = entryPeak(entry);
  if (peak === null) return cell('—', 'c-tp muted', 'No true peak was measured');
  const channels = entry.channelTruePeaks;
  const title = `${fmtNumber(peak, 2)} dBTP` + (channels && channels.length > 1
    ? `, the highest of the channels: ${channels.map((v) => (v === null ? '—' : fmtNumber(v, 2))).join(', ')} dBTP` : '');
  const td = cell(fmtNumber(peak, 1), 'c-tp' + (peak > state.ceiling ? ' over' : ''), title);
  if (entry.truePeakKind === 'sample') {
    td.prepend(el('span', { class: 'peak-kind', role: 'img', title: SAMPLE_PEAK_REASON, 'aria-label': SAMPLE_PEAK_REASON, text: '≈' }));
  }
  return td;
}

// LRA, max short-term and PLR of a measured file.
function dynamicsCells(entry) {
  const value = (x, cls, unit) => (x === null ? cell('—', cls + ' muted', NOT_GIVEN)
    : cell(fmtNumber(x, 1), cls, `${fmtNumber(x, 2)} ${unit}`));
  const plr = entryPlr(entry);
  return [
    value(entry.loudnessRange, 'c-lra', 'LU'),
    value(entry.maxShortTerm, 'c-maxs', 'LUFS'),
    plr === null ? cell('—', 'c-plr muted', 'Unknown: the file has no true peak')
      : cell(fmtNumber(plr, 1), 'c-plr', `${fmtNumber(entryPeak(entry), 2)} dBTP − ${fmtNumber(entry.lufs, 2)} LUFS = ${fmtNumber(plr, 2)} LU`),
  ];
}

const VERDICT_WORD = { pass: 'pass', fail: 'fail', unknown: '?' };

// One delivery check: a mark and a word, the reasons in the title.
function verdictCell(check, cls, what) {
  const text = `${what}: ${verdictText(check)}`;
  return el('td', { role: 'gridcell', class: cls, title: text },
    el('span', { class: `verdict ${check.verdict}`, 'aria-hidden': 'true' },
      check.verdict === 'unknown' ? null : verdictIcon(check.verdict === 'pass'),
      el('span', { class: 'word', text: VERDICT_WORD[check.verdict] })),
    el('span', { class: 'sr-only', text }));
}

function verdictIcon(pass) {
  const s = document.createElementNS(SVG_NS, 'svg');
  s.setAttribute('class', 'icon');
  s.setAttribute('viewBox', '0 0 24 24');
  s.append(svg('path', { d: pass ? 'M9.5 16.2 5.3 12l-1.4 1.4 5.6 5.6 11-11-1.4-1.4z'
    : 'M19 6.4 17.6 5 12 10.6 6.4 5 5 6.4l5.6 5.6L5 17.6 6.4 19l5.6-5.6 5.6 5.6 1.4-1.4-5.6-5.6z' }));
  return s;
}

function iconCheck() {
  const s = document.createElementNS(SVG_NS, 'svg');
  s.setAttribute('class', 'icon check');
  s.setAttribute('viewBox', '0 0 24 24');
  s.setAttribute('aria-hidden', 'true');
  s.append(svg('path', { d: 'M9.5 16.2 5.3 12l-1.4 1.4 5.6 5.6 11-11-1.4-1.4z' }));
  return s;
}

function iconPlay(pause) {
  const s = document.createElementNS(SVG_NS, 'svg');
  s.setAttribute('class', 'icon');
  s.setAttribute('viewBox', '0 0 24 24');
  s.setAttribute('aria-hidden', 'true');
  s.append(svg('path', { d: pause ? 'M7 5h4v14H7zm6 0h4v14h-4z' : 'M8 5v14l11-7z' }));
  return s;
}

export function reorderRows() {
  const body = $('#rows');
  const order = sortedEntries();
  order.forEach((entry, i) => {
    const tr = rowFor(entry);
    tr.setAttribute('aria-rowindex', String(i + 2));
    if (body.children[i] !== tr) body.insertBefore(tr, body.children[i] || null);
  });
  updateRovingFocus();
}

export function updateRovingFocus() {
  const order = sortedEntries();
  const focusId = state.selectedId !== null ? state.selectedId : (order[0] && order[0].id);
  for (const entry of state.entries) rowFor(entry).setAttribute('tabindex', entry.id === focusId ? '0' : '-1');
}

export function renderTable() {
  renderHead();
  for (const entry of state.entries) renderRow(entry);
  reorderRows();
  $('#files').setAttribute('aria-rowcount', String(state.entries.length + 1));
  $('#empty').hidden = state.entries.length > 0;
  $('#export-csv').disabled = state.entries.length === 0;
  // Copies and tags are written of files known by their path only.
  const byPath = state.entries.some((e) => e.path !== null);
  $('#export-open').disabled = !byPath;
  $('#tags-open').disabled = !byPath;
}

// Marks the selected rows after a change of the selection.
export function showSelection() {
  for (const entry of state.entries) rowFor(entry).setAttribute('aria-selected', String(isSelected(entry)));
  updateRovingFocus();
}

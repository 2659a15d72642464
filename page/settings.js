// The target and the ceiling: the presets, the two number fields, the
// delivery the files are checked against (which sets both), the Album switch,
// and what a change of any redraws (every gain and check follows).
import { announce } from './announce.js';
import { renderChart } from './chart.js';
import { DELIVERIES, deliveryById, describeDelivery } from './delivery.js';
import { $, el } from './dom.js';
import { fmtNumber } from './format.js';
import { renderLoudnessGraph } from './loudness_graph.js';
import { applyGain } from './playback.js';
import { renderPlayer } from './player_view.js';
import { state } from './state.js';
import { renderSummary } from './summary.js';
import { COLUMNS, renderTable, reorderRows } from './table.js';

const PRESETS = [
  { id: 'streaming', label: 'Streaming', target: -14 },
  { id: 'apple', label: 'Apple Music', target: -16 },
  { id: 'podcast', label: 'Podcast', target: -16 },
  { id: 'ebu', label: 'EBU R 128', target: -23 },
  { id: 'atsc', label: 'ATSC A/85', target: -24 },
];

export function renderPresets() {
  const select = $('#preset');
  select.replaceChildren(
    ...PRESETS.map((p) => el('option', { value: p.id, text: `${p.label} (${fmtNumber(p.target, 0)})` })),
    el('option', { value: 'custom', text: 'Custom' }));
  select.value = state.presetId;
}

// The plain preset each delivery's target is.
const DELIVERY_PRESET = {
  'ebu-r128': 'ebu', 'ebu-r128-live': 'ebu', 'atsc-a85': 'atsc', 'apple-podcasts': 'podcast', 'streaming-music': 'streaming',
};

export function renderDeliveries() {
  const select = $('#delivery');
  select.replaceChildren(el('option', { value: '', text: 'None' }),
    ...DELIVERIES.map((d) => el('option', { value: d.id, text: d.name })));
  select.value = state.deliveryId || '';
  renderDeliveryRule();
}

function renderDeliveryRule() {
  const delivery = deliveryById(state.deliveryId);
  const rule = $('#delivery-rule');
  rule.hidden = !delivery;
  rule.textContent = delivery ? `${describeDelivery(delivery)} Each file is checked as it is and as played normalised.` : '';
}

// Draws every view that shows a gain again, after the target, the ceiling,
// the album or its tracks changed.
export function gainsChanged() {
  renderTable();
  reorderRows();
  renderSummary();
  renderChart();
  renderLoudnessGraph();
  applyGain(false);
  renderPlayer();
}

function onDeliveryChange() {
  const delivery = deliveryById($('#delivery').value);
  state.deliveryId = delivery ? delivery.id : null;
  if (delivery) {
    state.target = delivery.target;
    state.ceiling = delivery.peakLimit;
    $('#target').value = String(delivery.target);
    $('#ceiling').value = delivery.peakLimit.toFixed(1);
    for (const input of [$('#target'), $('#ceiling')]) input.removeAttribute('aria-invalid');
    const preset = PRESETS.find((p) => p.id === DELIVERY_PRESET[delivery.id] && p.target === delivery.target);
    state.presetId = preset ? preset.id : 'custom';
    $('#preset').value = state.presetId;
  } else if (COLUMNS.some((c) => c.key === state.sort.key && c.group === 'delivery')) {
    state.sort = { key: 'index', dir: 1 };
  }
  renderDeliveryRule();
  gainsChanged();
  announce(delivery ? `Checking against ${delivery.name}: target ${fmtNumber(delivery.target, 1)} LUFS, ceiling ${fmtNumber(delivery.peakLimit, 1)} dBTP.`
    : 'No delivery check.');
}

function onPresetChange() {
  const id = $('#preset').value;
  state.presetId = id;
  const preset = PRESETS.find((p) => p.id === id);
  if (preset) {
    state.target = preset.target;
    $('#target').value = String(preset.target);
    gainsChanged();
    announce(`Target ${fmtNumber(preset.target, 1)} LUFS.`);
  } else {
    $('#target').focus();
  }
}

function restoreInput(input, value, message) {
  input.value = String(value);
  input.removeAttribute('aria-invalid');
  announce(message);
}

function readNumberInput(input, min, max) {
  const v = input.valueAsNumber;
  if (!Number.isFinite(v) || v < min || v > max) {
    input.setAttribute('aria-invalid', 'true');
    return null;
  }
  input.removeAttribute('aria-invalid');
  return v;
}

function onTargetInput(event) {
  const v = readNumberInput($('#target'), -60, 0);
  if (v === null) {
    if (event && event.type === 'change') restoreInput($('#target'), state.target, 'The target must lie between −60 and 0 LUFS.');
    return;
  }
  state.target = v;
  const match = PRESETS.find((p) => p.id === state.presetId && p.target === v);
  if (!match) {
    state.presetId = 'custom';
    $('#preset').value = 'custom';
  }
  gainsChanged();
}

function onCeilingInput(event) {
  const v = readNumberInput($('#ceiling'), -20, 0);
  if (v === null) {
    if (event && event.type === 'change') restoreInput($('#ceiling'), state.ceiling, 'The ceiling must lie between −20 and 0 dBTP.');
    return;
  }
  state.ceiling = v;
  gainsChanged();
}

export function setAlbum(on) {
  state.albumOn = on;
  $('#album').setAttribute('aria-checked', String(on));
  gainsChanged();
  const album = state.album;
  announce(!on ? 'Album: off, each file its own gain.'
    : album && album.lufs !== null ? `Album: on, ${album.count} files at ${fmtNumber(album.lufs, 1)} LUFS.` : 'Album: on.');
}

export function wireSettings() {
  $('#album').addEventListener('click', () => setAlbum(!state.albumOn));
  $('#preset').addEventListener('change', onPresetChange);
  $('#delivery').addEventListener('change', onDeliveryChange);
  $('#target').addEventListener('input', onTargetInput);
  $('#target').addEventListener('change', onTargetInput);
  $('#ceiling').addEventListener('input', onCeilingInput);
  $('#ceiling').addEventListener('change', onCeilingInput);
}

// "Export normalised…": copies of the batch's files at the current target and
// ceiling (with the limiter when asked; with the Album switch on, the album's
// tracks at the album's gain), written by the service into a folder
// the user names, each measured again before it gets its name. The dialog
// shows each file's progress and the whole run's, cancels what is under way
// (the service then leaves nothing of it), and ends with a line per copy: its
// written loudness and true peak beside the plan, and the delivery's verdict
// on the copy itself. Files that already exist are replaced only when the
// user says so. Only files known by their path can be copied: the service
// writes beside files it can read where they lie.
import { announce } from './announce.js';
import { checkLevels, deliveryById, verdictText } from './delivery.js';
import { $, el } from './dom.js';
import { baseName, extensionOf, fmtNumber, fmtSigned } from './format.js';
import { exportCopy, exportProgress } from './service.js';
import { albumGain } from './gain.js';
import { byId, sortedEntries, state } from './state.js';

const MAX_IN_FLIGHT = 2;       // copies written at once
const PROGRESS_EVERY_MS = 250; // how often a copy under way is asked how far it is
// How much of a copy's work each stage stands for, for its progress bar.
const STAGES = { measuring: [0, 0.35], writing: [0.35, 0.75], checking: [0.75, 1] };
const LOSSY = new Set(['.mp3', '.m4a', '.aac', '.ogg', '.opus']);

const HOW_TO_EXPORT_BROWSER_FILES =
  'Files added through the browser cannot be copied: open them with Tavrel, or drop them on the Tavrel window, to export them.';

let run = null;   // the export under way: {controllers, cancelled}
let lastRows = []; // [{entry, row, result}] of the last run, for replacing

// The native window offers its folder chooser through a message handler; a
// browser has none, and the folder is typed.
function nativeChooser() {
  const handlers = window.webkit && window.webkit.messageHandlers;
  return handlers && handlers.tavrelChooseFolder ? handlers.tavrelChooseFolder : null;
}

function folderOf(path) {
  const i = path.lastIndexOf('/');
  return i > 0 ? path.slice(0, i) : '/';
}

// The files the dialog would copy now: the selected one or all of them.
function chosenEntries() {
  const which = $('#export-which-selected').checked ? 'selected' : 'all';
  const entries = which === 'selected' ? [byId(state.selectedId)].filter(Boolean) : sortedEntries();
  return { byPath: entries.filter((e) => e.path !== null), fromBrowser: entries.filter((e) => e.path === null) };
}

function describeChoice() {
  const { byPath, fromBrowser } = chosenEntries();
  const format = $('#export-format').value;
  const count = byPath.length;
  $('#export-summary').textContent = count
    ? `${count} ${count === 1 ? 'file' : 'files'} at ${fmtNumber(state.target, 1)} LUFS, ceiling ${fmtNumber(state.ceiling, 1)} dBTP` +
      ($('#export-limit').checked ? ', with the limiter.' : '.')
    : 'No file to copy.';
  const album = state.album;
  if (count && album && album.lufs !== null && byPath.some((e) => album.ids.has(e.id))) {
    $('#export-summary').textContent += ` The album's tracks get the album gain of ${fmtSigned(albumGain(album, state).gain, 1)} dB.`;
  }
  $('#export-browser-files').hidden = fromBrowser.length === 0;
  $('#export-browser-files').textContent = fromBrowser.length ? HOW_TO_EXPORT_BROWSER_FILES : '';
  const lossy = byPath.some((e) => LOSSY.has(extensionOf(e.name)));
  $('#export-lossy').hidden = !(lossy && format === 'same');
  $('#export-start').disabled = count === 0 || !!run;
}

export function openExportDialog() {
  const dialog = $('#export-dialog');
  const selected = byId(state.selectedId);
  $('#export-selected-name').textContent = selected ? `“${selected.name}”` : '';
  $('#export-which-selected').disabled = !selected;
  if (!$('#export-folder').value) {
    const first = sortedEntries().find((e) => e.path !== null);
    if (first) $('#export-folder').value = folderOf(first.path);
  }
  $('#export-choose').hidden = !nativeChooser();
  $('#export-results').replaceChildren();
  $('#export-run').hidden = true;
  $('#export-replace').hidden = true;
  $('#export-error').textContent = '';
  describeChoice();
  if (!dialog.open) dialog.showModal();
}

// The folder the native window's chooser picked (null when the user
// dismissed it).
export function folderChosen(path) {
  if (typeof path === 'string' && path) {
    $('#export-folder').value = path;
    describeChoice();
  }
  $('#export-folder').focus();
}

function setRowProgress(row, fraction, text) {
  row.querySelector('progress').value = fraction;
  if (text !== undefined) row.querySelector('.export-status').textContent = text;
}

function updateOverall(rows) {
  const total = rows.reduce((sum, r) => sum + r.fraction, 0);
  $('#export-overall').value = rows.length ? total / rows.length : 0;
  const done = rows.filter((r) => r.result || r.failed).length;
  $('#export-overall-text').textContent = `${done} of ${rows.length} done`;
}

// "written −16.02 LUFS, −1.04 dBTP (planned −16.00 LUFS), Apple Podcasts: passes"
function writtenText(result) {
  const after = result.after;
  const peak = after.true_peak === null ? 'true peak unknown' : `${fmtNumber(after.true_peak, 2)} dBTP`;
  let text = `written ${fmtNumber(after.lufs, 2)} LUFS, ${peak} (planned ${fmtNumber(result.plan.planned_lufs, 2)} LUFS, gain ${fmtSigned(result.plan.gain, 2)} dB)`;
  const delivery = deliveryById(state.deliveryId);
  if (delivery) text += `, ${delivery.name}: ${verdictText(checkLevels(delivery, after.lufs, after.true_peak))}`;
  return text;
}

function resultRow(entry) {
  const row = el('li', { class: 'export-row' },
    el('span', { class: 'export-name', text: entry.name }),
    el('progress', { max: 1, value: 0, 'aria-label': `Progress of ${entry.name}` }),
    el('span', { class: 'export-status', text: 'Waiting' }));
  return row;
}

// What the service needs to give a track of `album` (state.album, or null)
// the album's gain: {album: {lufs, peak}}, or nothing for a file outside it.
function albumPart(entry, album) {
  if (!album || album.lufs === null || !album.ids.has(entry.id)) return {};
  return { album: { lufs: album.lufs, peak: album.peak } };
}

async function copyOne(item, request, album, controllers) {
  const { entry, row } = item;
  const controller = new AbortController();
  controllers.add(controller);
  const id = `export-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
  setRowProgress(row, 0, 'Measuring');
  let answered = false;
  const watch = (async () => {
    while (!answered) {
      await new Promise((resolve) => setTimeout(resolve, PROGRESS_EVERY_MS));
      if (answered) break;
      const step = await exportProgress(id);
      if (!step || answered || !STAGES[step.stage]) continue;
      const [from, to] = STAGES[step.stage];
      item.fraction = from + (to - from) * Math.min(1, Math.max(0, Number(step.fraction) || 0));
      const label = { measuring: 'Measuring', writing: 'Writing', checking: 'Measuring the copy' }[step.stage];
      setRowProgress(row, item.fraction, label);
      updateOverall(run.items);
    }
  })();
  try {
    const result = await exportCopy(entry.path, { ...request, ...albumPart(entry, album), progress: id }, controller.signal);
    item.result = result;
    if (result.error) {
      item.failed = true;
      row.classList.add(result.failure === 'exists' ? 'exists' : 'failed');
      setRowProgress(row, 1, result.error);
    } else {
      row.classList.add('done');
      const delivery = deliveryById(state.deliveryId);
      if (delivery && checkLevels(delivery, result.after.lufs, result.after.true_peak).verdict !== 'pass') row.classList.add('off-delivery');
      setRowProgress(row, 1, `${writtenText(result)} — ${baseName(result.output)}`);
      if (result.notes && result.notes.length) row.append(el('span', { class: 'export-notes', text: result.notes.join('; ') }));
    }
  } catch (err) {
    item.failed = true;
    row.classList.add('failed');
    setRowProgress(row, 0, err && err.name === 'AbortError' ? 'Cancelled: nothing was written' : err.message);
  } finally {
    answered = true;
    item.fraction = 1;
    controllers.delete(controller);
    await watch;
    updateOverall(run.items);
  }
}

// Copies `entries` with the dialog's settings; `replace` for a second run
// over files that already existed.
async function exportEntries(entries, replace) {
  const folder = $('#export-folder').value.trim();
  if (!folder.startsWith('/')) {
    $('#export-error').textContent = 'Choose the folder for the copies as a full path, such as /home/you/Exports.';
    $('#export-folder').focus();
    return;
  }
  $('#export-error').textContent = '';
  const request = {
    folder, target: state.target, ceiling: state.ceiling, limit: $('#export-limit').checked,
    format: $('#export-format').value, replace,
  };
  // The album as it is when the export starts, for every copy of the run.
  const album = state.album;
  const items = entries.map((entry) => ({ entry, row: resultRow(entry), fraction: 0, result: null, failed: false }));
  run = { items, controllers: new Set(), cancelled: false };
  $('#export-results').replaceChildren(...items.map((i) => i.row));
  $('#export-run').hidden = false;
  $('#export-replace').hidden = true;
  $('#export-start').disabled = true;
  $('#export-cancel').textContent = 'Cancel';
  for (const input of document.querySelectorAll('#export-dialog .export-settings input, #export-dialog .export-settings select, #export-choose')) input.disabled = true;
  updateOverall(items);
  announce(`Exporting ${items.length} ${items.length === 1 ? 'copy' : 'copies'}`);

  let next = 0;
  const worker = async () => {
    while (next < items.length && !run.cancelled) {
      const item = items[next++];
      await copyOne(item, request, album, run.controllers);
    }
  };
  await Promise.all(Array.from({ length: Math.min(MAX_IN_FLIGHT, items.length) }, worker));
  for (const item of items) {
    if (!item.result && !item.failed) {
      item.failed = true;
      setRowProgress(item.row, 0, 'Cancelled: not started');
    }
  }
  const written = items.filter((i) => i.result && !i.result.error).length;
  const existing = items.filter((i) => i.result && i.result.failure === 'exists');
  lastRows = items;
  const cancelled = run.cancelled;
  run = null;
  for (const input of document.querySelectorAll('#export-dialog .export-settings input, #export-dialog .export-settings select, #export-choose')) input.disabled = false;
  $('#export-cancel').textContent = 'Close';
  describeChoice();
  if (existing.length && !cancelled) {
    $('#export-replace-text').textContent = `${existing.length === 1 ? 'A file' : `${existing.length} files`} of the same name already ${existing.length === 1 ? 'exists' : 'exist'} in ${folder}: ${existing.map((i) => baseName(i.result.output)).join(', ')}. Replace ${existing.length === 1 ? 'it' : 'them'}?`;
    $('#export-replace').hidden = false;
  }
  const outcome = `${written} of ${items.length} ${items.length === 1 ? 'copy' : 'copies'} written${cancelled ? ', the rest cancelled' : ''}.`;
  $('#export-overall-text').textContent = outcome;
  announce(outcome);
}

function cancelOrClose() {
  if (run) {
    run.cancelled = true;
    for (const controller of run.controllers) controller.abort();
    return;
  }
  $('#export-dialog').close();
}

export function wireExport() {
  $('#export-open').addEventListener('click', openExportDialog);
  $('#export-start').addEventListener('click', () => exportEntries(chosenEntries().byPath, false));
  $('#export-cancel').addEventListener('click', cancelOrClose);
  $('#export-replace-yes').addEventListener('click', () => {
    const existing = lastRows.filter((i) => i.result && i.result.failure === 'exists').map((i) => i.entry);
    exportEntries(existing, true);
  });
  $('#export-replace-no').addEventListener('click', () => { $('#export-replace').hidden = true; });
  $('#export-choose').addEventListener('click', () => {
    const chooser = nativeChooser();
    if (chooser) chooser.postMessage($('#export-folder').value.trim());
  });
  // Escape cancels what is under way before it closes the dialog.
  $('#export-dialog').addEventListener('cancel', (event) => {
    if (run) { event.preventDefault(); cancelOrClose(); }
  });
  for (const id of ['#export-which-all', '#export-which-selected', '#export-format', '#export-limit']) {
    $(id).addEventListener('change', describeChoice);
  }
}

// The batch pipeline: files come in (paths from the service and the native
// window, files from the browser) and are measured at most MAX_IN_FLIGHT at a
// time: a file known by its path where it lies, a file from the browser by
// sending it. They fail with the service's own text and can be retried. What
// the header of each tells (length, channels, rate) is read as it comes in.
// Each change of a file's state is drawn in every view that shows it.
import { NOT_MEASURED } from './analysis.js';
import { announce } from './announce.js';
import { serviceFault, serviceOk, showBanner } from './banner.js';
import { renderChart } from './chart.js';
import { blobSource, readFileInfo } from './file_info.js';
import { baseName } from './format.js';
import { renderLoudnessGraph } from './loudness_graph.js';
import { applyGain, reloadSource } from './playback.js';
import { renderPlayer } from './player_view.js';
import { renderAll } from './selection.js';
import { gainsChanged } from './settings.js';
import { listOpenedFiles, measureFile, measureLocalFile, ServiceFault, streamSource } from './service.js';
import { sortedEntries, state } from './state.js';
import { renderSummary } from './summary.js';
import { renderRow, reorderRows } from './table.js';

const MAX_IN_FLIGHT = 2;          // files being measured at once

function addEntry(fields) {
  const entry = {
    id: state.nextId++,
    index: state.entries.length + 1,
    name: fields.name,
    path: fields.path || null,
    origin: fields.origin,
    blob: fields.blob || null,
    url: null,              // the object URL the player plays a file from the browser from
    state: 'waiting',
    error: null,
    missing: false,         // the service found no file at the path
    reading: 0,             // how often the file was read again from disk since it came in
    ...NOT_MEASURED,
    info: { duration: null, channels: null, rate: null },
    infoReading: null,      // the source whose header is being read, until it is
    infoRead: false,
  };
  state.entries.push(entry);
  return entry;
}

export function addPaths(paths, origin) {
  let added = 0;
  for (const path of paths) {
    if (typeof path !== 'string' || path === '') continue;
    requestInfo(addEntry({ name: baseName(path), path, origin }));
    added++;
  }
  if (added) batchChanged(`Added ${added} file${added === 1 ? '' : 's'}.`);
  return added;
}

export function addFiles(files, origin) {
  let added = 0;
  for (const file of files) {
    const entry = addEntry({ name: file.name, origin, blob: file });
    requestInfo(entry);
    added++;
  }
  if (added) batchChanged(`Added ${added} file${added === 1 ? '' : 's'}.`);
  return added;
}

function batchChanged(message) {
  if (message) announce(message);
  if (state.selectedId === null && state.entries.length) state.selectedId = sortedEntries()[0].id;
  renderAll();
  pump();
}

// Reads what the file's header tells; a read started later (a retry) wins.
function requestInfo(entry) {
  const source = entry.path ? streamSource(entry.path) : blobSource(entry.blob);
  entry.infoReading = source;
  readFileInfo(source, entry.name).then((info) => {
    if (entry.infoReading !== source) return;
    entry.infoReading = null;
    entry.infoRead = true;
    entry.info = info;
    renderRow(entry);
    if (entry.id === state.currentId) renderPlayer();
    if (entry.id === state.selectedId) renderLoudnessGraph();
    if (state.sort.key === 'duration' || state.sort.key === 'channels' || state.sort.key === 'rate') reorderRows();
  });
}

function pump() {
  while (state.inFlight < MAX_IN_FLIGHT) {
    const entry = state.entries.find((e) => e.state === 'waiting');
    if (!entry) break;
    state.inFlight++;
    state.hadActivity = true;
    processEntry(entry).finally(() => {
      state.inFlight--;
      pump();
      checkBatchDone();
    });
  }
  renderSummary();
}

async function processEntry(entry) {
  try {
    // Out of the waiting line before anything is awaited, so that the file is taken once.
    setEntryState(entry, 'measuring');
    if (entry.path) {
      Object.assign(entry, await measureLocalFile(entry.path));
    } else {
      // A file chosen in the browser may have gone or be a folder: say so plainly.
      try {
        await entry.blob.slice(0, 1).arrayBuffer();
      } catch (err) {
        throw new Error(`The file could not be read (${(err && err.name) || 'error'}); it may have been moved, or it is a folder.`);
      }
      Object.assign(entry, await measureFile(entry.blob, entry.name));
    }
    entry.error = null;
    setEntryState(entry, 'done');
    serviceOk();
  } catch (err) {
    entry.error = (err && err.message) || String(err);
    entry.missing = !!(err && err.missing);
    setEntryState(entry, 'failed');
    if (err instanceof ServiceFault) serviceFault(err.kind);
    else announce(`${entry.name} failed: ${entry.error}`);
  }
}

function setEntryState(entry, next) {
  entry.state = next;
  renderRow(entry);
  renderPlayer();
  if (entry.id === state.selectedId) renderLoudnessGraph();
  if ((next === 'done' || next === 'failed') && state.albumOn) {
    // The album's gain follows each track that joins it.
    gainsChanged();
  } else if (next === 'done' || next === 'failed') {
    renderSummary();
    renderChart();
    if (state.sort.key !== 'index' && state.sort.key !== 'name') reorderRows();
    if (entry.id === state.currentId) { applyGain(false); renderPlayer(); }
  }
}

export function retry(entry) {
  if (entry.state !== 'failed') return;
  entry.state = 'waiting';
  entry.error = null;
  // A file from disk may have been fixed or put back in the meantime: it is
  // measured, read and played anew as it is now.
  if (entry.path) {
    entry.missing = false;
    entry.reading++;
    requestInfo(entry);
    if (entry.id === state.currentId) reloadSource();
  }
  renderRow(entry);
  renderSummary();
  pump();
}

export function retryAllFailed() {
  const failed = state.entries.filter((e) => e.state === 'failed');
  failed.forEach(retry);
  if (failed.length) announce(`Retrying ${failed.length} file${failed.length === 1 ? '' : 's'}.`);
}

let lastDoneAnnouncement = '';
function checkBatchDone() {
  if (!state.hadActivity) return;
  if (state.entries.some((e) => e.state === 'waiting' || e.state === 'measuring')) return;
  state.hadActivity = false;
  const done = state.entries.filter((e) => e.state === 'done').length;
  const failed = state.entries.filter((e) => e.state === 'failed').length;
  const text = failed ? `${done} measured, ${failed} failed.` : `All ${done} files measured.`;
  if (text !== lastDoneAnnouncement) announce(text);
  lastDoneAnnouncement = text;
}

// Adds the files the application was opened with.
export async function loadOpenedFiles() {
  let files;
  try {
    files = await listOpenedFiles();
  } catch (err) {
    if (err instanceof ServiceFault) serviceFault(err.kind);
    else showBanner('opened', 'The opened files could not be listed.', `${err.message} Add the files with “Add files…” instead.`, false);
    return;
  }
  if (files.length) addPaths(files, 'opened');
}

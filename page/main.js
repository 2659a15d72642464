// The player page: wires the views and controls to what they do, draws the
// page, offers the native window (and the page's browser tests) their entry
// points, and asks the service for the files the application was opened with.
// The page is assembled from this module and the ones it imports into one
// document (see assemble.cmake).
import { wireAdding, addLocalFiles } from './adding.js';
import { audio, graph, prepareGraph } from './audio_graph.js';
import { hideBanner } from './banner.js';
import { renderChart } from './chart.js';
import { wireColumnToggle } from './column_toggle.js';
import { exportCsv, tableCsv } from './csv_export.js';
import { folderChosen, wireExport } from './export_copies.js';
import { wireWriteTags } from './write_tags.js';
import { $ } from './dom.js';
import { wireKeys } from './keys.js';
import { graphTimeAt, renderLoudnessGraph } from './loudness_graph.js';
import { drawMeter } from './meter.js';
import { loadOpenedFiles, retry, retryAllFailed } from './pipeline.js';
import { loadCount, playEntry, playOrPause, seekTo, wantedGain, wirePlayer } from './playback.js';
import { renderAll, select, setSort, togglePicked } from './selection.js';
import { gainsChanged, renderDeliveries, renderPresets, wireSettings } from './settings.js';
import { deliveryById, entryDelivery } from './delivery.js';
import { entryPeak, entryPlr } from './dynamics.js';
import { albumGain } from './gain.js';
import { byId, canPlay, gainOf, isSelected, sortedEntries, state } from './state.js';

// The entry drawn with the element that `event` happened in, by its data-id.
function entryOf(event, selector) {
  const node = event.target.closest(selector);
  return node ? byId(Number(node.dataset.id)) : null;
}

// Rows: a click selects, a double click plays, the row's buttons retry or play.
$('#rows').addEventListener('click', (event) => {
  const entry = entryOf(event, 'tr[data-id]');
  if (!entry) return;
  const button = event.target.closest('button');
  if (!button && (event.ctrlKey || event.metaKey)) {
    togglePicked(entry.id);
    // An album of the picked files has a gain of its own.
    if (state.albumOn) gainsChanged();
  } else if (!button) select(entry.id, false);
  else if (button.dataset.action === 'retry') retry(entry);
  else if (button.dataset.action === 'play') playOrPause(entry);
});
$('#rows').addEventListener('dblclick', (event) => {
  const entry = entryOf(event, 'tr[data-id]');
  if (entry && !event.target.closest('button')) playEntry(entry);
});
$('#head-row').addEventListener('click', (event) => {
  const button = event.target.closest('button[data-sort]');
  if (button) setSort(button.dataset.sort);
});
$('#chart').addEventListener('click', (event) => {
  const entry = entryOf(event, 'g[data-id]');
  if (entry) select(entry.id, true);
});
$('#graph').addEventListener('click', (event) => {
  const at = graphTimeAt(event);
  if (at) seekTo(at.entry, at.time);
});
$('#summary').addEventListener('click', (event) => {
  const entry = entryOf(event, 'button[data-id]');
  if (entry) select(entry.id, true);
});

wireAdding();
wireKeys();
wirePlayer();
wireSettings();
wireColumnToggle();
wireExport();
wireWriteTags();
$('#export-csv').addEventListener('click', exportCsv);
$('#retry-failed').addEventListener('click', retryAllFailed);
$('#banner-close').addEventListener('click', hideBanner);
$('#banner-retry').addEventListener('click', () => { hideBanner(); retryAllFailed(); });

if (typeof ResizeObserver === 'function') {
  for (const [box, render] of [[$('#chart'), renderChart], [$('#graph'), renderLoudnessGraph]]) {
    let lastSize = '';
    new ResizeObserver(() => {
      const size = `${box.clientWidth}x${box.clientHeight}`;
      if (size !== lastSize) { lastSize = size; render(); }
    }).observe(box);
  }
}

if (window.matchMedia) {
  const scheme = window.matchMedia('(prefers-color-scheme: dark)');
  const redraw = () => { if (audio.paused) drawMeter(null); };
  if (scheme.addEventListener) scheme.addEventListener('change', redraw);
  else if (scheme.addListener) scheme.addListener(redraw);
}

renderPresets();
renderDeliveries();
renderAll();
drawMeter(null);
// The sound path is made once the page has settled, so that Play sounds at once.
if (window.requestIdleCallback) window.requestIdleCallback(prepareGraph, { timeout: 2000 });
else setTimeout(prepareGraph, 500);

// What the native window and the browser tests may call. Read-only views of the state.
window.tavrelAddLocalFiles = addLocalFiles;
// The native window's folder chooser answers here with the folder picked, or null.
window.tavrelFolderChosen = folderChosen;
window.tavrel = Object.freeze({
  addLocalFiles,
  entries: () => sortedEntries().map((e) => {
    const c = gainOf(e);
    const check = entryDelivery(e, deliveryById(state.deliveryId), state);
    const done = e.state === 'done';
    return {
      id: e.id, name: e.name, path: e.path, state: e.state, error: e.error, playable: canPlay(e),
      lufs: e.state === 'done' ? e.lufs : null, truePeak: e.state === 'done' ? e.truePeak : null,
      highestTruePeak: entryPeak(e),
      duration: e.info.duration, channels: e.info.channels, rate: e.info.rate,
      gain: c ? c.gain : null, limited: c ? c.limited : null, predictedPeak: c ? c.predictedPeak : null,
      peakUnknown: c ? c.peakUnknown : null, albumGain: c ? !!c.album : null,
      loudnessRange: done ? e.loudnessRange : null, maxMomentary: done ? e.maxMomentary : null,
      maxShortTerm: done ? e.maxShortTerm : null, plr: entryPlr(e),
      channelTruePeaks: done ? e.channelTruePeaks : null, truePeakPosition: done ? e.truePeakPosition : null,
      truePeakKind: done ? e.truePeakKind : null, truePeakWraps: done ? e.truePeakWraps : null,
      shortTermValues: done && e.shortTerm ? e.shortTerm.values.length : null,
      delivery: check,
    };
  }),
  settings: () => ({ target: state.target, ceiling: state.ceiling, preset: state.presetId, normalised: state.normalised }),
  // The album's levels and gain while the Album switch is on, else null.
  album: () => {
    const album = state.album;
    if (!album) return null;
    const gain = albumGain(album, state);
    return { ids: [...album.ids], count: album.count, lufs: album.lufs, peak: album.peak, gain: gain ? gain.gain : null, limited: gain ? gain.limited : null };
  },
  selectedIds: () => sortedEntries().filter(isSelected).map((e) => e.id),
  player: () => ({
    currentId: state.currentId,
    paused: audio.paused,
    currentTime: audio.currentTime,
    src: audio.currentSrc,
    loads: loadCount(),
    normalised: state.normalised,
    wantedGain: wantedGain(),
    gainValue: graph.gain ? graph.gain.gain.value : null,
    contextState: graph.context ? graph.context.state : null,
  }),
  csv: tableCsv,
});

loadOpenedFiles();

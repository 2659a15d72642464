// Playback: which file plays, at which gain, and the player's controls and
// the <audio> element's events. A file known by its path streams from the
// service; a file from the browser plays from its own bytes. A change of the
// normalised switch or of a gain only moves the gain node, so playback goes
// on where it was.
import { announce } from './announce.js';
import { audio, ensureGraph, graph } from './audio_graph.js';
import { serviceFault } from './banner.js';
import { $ } from './dom.js';
import { fmtTime } from './format.js';
import { followPlayback, renderLoudnessGraph, renderPlayhead } from './loudness_graph.js';
import { startMeter } from './meter.js';
import { renderPlayer, renderTime, setSeeking } from './player_view.js';
import { select } from './selection.js';
import { ServiceFault, streamProblem, streamUrl } from './service.js';
import { byId, canPlay, currentEntry, gainOf, sortedEntries, state } from './state.js';
import { renderRow } from './table.js';

let sourceLoads = 0;

// How often the <audio> element was given a new file.
export function loadCount() { return sourceLoads; }

// The gain factor for the playing file: its gain when normalised and measured.
export function wantedGain() {
  const entry = currentEntry();
  if (!entry || !state.normalised) return 1;
  const c = gainOf(entry);
  return c ? Math.pow(10, c.gain / 20) : 1;
}

export function applyGain(immediate) {
  if (!graph.gain) return;
  const value = wantedGain();
  const param = graph.gain.gain;
  const now = graph.context.currentTime;
  param.cancelScheduledValues(now);
  if (immediate) {
    param.setValueAtTime(value, now);
    param.value = value;
  } else {
    // A short glide: instant to the ear, without a click.
    param.setTargetAtTime(value, now, 0.006);
  }
}

// Where the <audio> element plays `entry` from.
function sourceOf(entry) {
  if (entry.path) return streamUrl(entry.path, entry.reading);
  if (!entry.url) entry.url = URL.createObjectURL(entry.blob);
  return entry.url;
}

export function playEntry(entry, { keepSelection } = {}) {
  if (!entry) return;
  if (!canPlay(entry)) {
    announce(`${entry.name} cannot be played: the file was not found.`);
    return;
  }
  ensureGraph();
  if (graph.context && graph.context.state === 'suspended') graph.context.resume();
  const previous = currentEntry();
  if (state.currentId !== entry.id) {
    state.currentId = entry.id;
    audio.src = sourceOf(entry);
    sourceLoads++;
    applyGain(true);
    if (previous) renderRow(previous);
  }
  if (!keepSelection) select(entry.id, false);
  audio.play().catch((err) => {
    if (err && err.name === 'AbortError') return;
    $('#np-sub').textContent = `Cannot play this file here: ${(err && err.message) || err}`;
  });
  renderRow(entry);
  renderPlayer();
}

// A row's own button: pauses its file when that plays, else plays it.
export function playOrPause(entry) {
  if (entry.id === state.currentId && !audio.paused) audio.pause();
  else playEntry(entry);
}

// The playing file read again as it is now on disk (it was retried): from
// where it was, playing if it played.
export function reloadSource() {
  const entry = currentEntry();
  if (!entry) return;
  const at = audio.currentTime;
  const playing = !audio.paused;
  audio.src = sourceOf(entry);
  sourceLoads++;
  if (at > 0) {
    audio.addEventListener('loadedmetadata', () => {
      if (currentEntry() === entry) audio.currentTime = Math.min(at, audio.duration || at);
    }, { once: true });
  }
  if (playing) audio.play().catch(() => { /* the element's error event says why */ });
  renderRow(entry);
  renderPlayer();
}

export function togglePlay() {
  const entry = currentEntry();
  if (entry && audio.src) {
    if (audio.paused) {
      ensureGraph();
      if (graph.context && graph.context.state === 'suspended') graph.context.resume();
      audio.play().catch(() => {});
    } else {
      audio.pause();
    }
    return;
  }
  const pick = byId(state.selectedId);
  const playable = canPlay(pick) ? pick : sortedEntries().find(canPlay);
  if (playable) playEntry(playable);
  else announce('No file is ready to play yet.');
}

const sentence = (text) => (/[.!?]$/.test(text) ? text : text + '.');

// Says why the element could not play `entry`: for a file streamed from the
// service, what the service answers for it (the file is gone, the service
// does not answer), else that the player does not know its format.
async function sayCannotPlay(entry) {
  const src = audio.getAttribute('src');
  let why = 'its format is not supported by the player.';
  if (entry.path) {
    const problem = await streamProblem(entry.path);
    if (currentEntry() !== entry || audio.getAttribute('src') !== src) return;   // moved on meanwhile
    if (problem) why = sentence(problem.message);
    if (problem instanceof ServiceFault) serviceFault(problem.kind);
  }
  $('#np-sub').textContent = `This file cannot be played here: ${why}`;
  announce(`${entry.name} cannot be played here.`);
}

function neighbour(step) {
  const order = sortedEntries().filter(canPlay);
  if (!order.length) return null;
  const i = order.findIndex((e) => e.id === state.currentId);
  if (i < 0) return step > 0 ? order[0] : order[order.length - 1];
  return order[i + step] || null;
}

export function playNext() {
  const next = neighbour(1);
  if (next) playEntry(next);
}
export function playPrevious() {
  if (audio.currentTime > 3 || !neighbour(-1)) {
    audio.currentTime = 0;
    return;
  }
  playEntry(neighbour(-1));
}

// A click on the loudness graph: the playing file seeks there; another file
// starts playing from there.
export function seekTo(entry, seconds) {
  if (!canPlay(entry)) return;
  if (entry.id !== state.currentId) playEntry(entry, { keepSelection: true });
  if (entry.id !== state.currentId) return;
  audio.currentTime = seconds;
  renderTime();
  renderPlayhead();
}

export function seekBy(seconds) {
  if (!currentEntry() || !Number.isFinite(audio.duration)) return;
  audio.currentTime = Math.min(Math.max(0, audio.currentTime + seconds), audio.duration);
  renderTime();
}

export function setNormalised(on) {
  state.normalised = on;
  $('#normalised').setAttribute('aria-checked', String(on));
  applyGain(false);
  renderPlayer();
  renderLoudnessGraph();
  announce(on ? 'Normalised: on.' : 'Normalised: off, as the file is.');
}

// Listens to the player's controls and to the <audio> element.
export function wirePlayer() {
  audio.addEventListener('play', () => { const e = currentEntry(); if (e) renderRow(e); renderPlayer(); startMeter(); followPlayback(); });
  audio.addEventListener('pause', () => { const e = currentEntry(); if (e) renderRow(e); renderPlayer(); renderPlayhead(); });
  audio.addEventListener('timeupdate', () => { renderTime(); renderPlayhead(); });
  audio.addEventListener('seeked', renderPlayhead);
  audio.addEventListener('durationchange', renderTime);
  audio.addEventListener('loadedmetadata', () => {
    const e = currentEntry();
    if (e && e.info.duration === null && Number.isFinite(audio.duration)) {
      e.info.duration = audio.duration;
      renderRow(e);
      if (e.id === state.selectedId) renderLoudnessGraph();
    }
    renderTime();
    renderPlayhead();
  });
  audio.addEventListener('ended', () => {
    const next = neighbour(1);
    if (next) playEntry(next);
    else { renderPlayer(); announce('End of the batch.'); }
  });
  audio.addEventListener('error', () => {
    const e = currentEntry();
    if (e && audio.getAttribute('src')) sayCannotPlay(e);
  });
  $('#play').addEventListener('click', togglePlay);
  $('#next').addEventListener('click', playNext);
  $('#prev').addEventListener('click', playPrevious);
  $('#normalised').addEventListener('click', () => setNormalised(!state.normalised));
  $('#volume').addEventListener('input', (event) => {
    state.volume = Number(event.target.value);
    event.target.setAttribute('aria-valuetext', `${Math.round(state.volume * 100)}%`);
    if (graph.volume) graph.volume.gain.setTargetAtTime(state.volume, graph.context.currentTime, 0.01);
    else audio.volume = state.volume;
  });
  const seekInput = $('#seek');
  seekInput.addEventListener('input', () => {
    setSeeking(true);
    $('#time-current').textContent = fmtTime(Number(seekInput.value));
  });
  seekInput.addEventListener('change', () => {
    setSeeking(false);
    if (currentEntry()) audio.currentTime = Number(seekInput.value);
    renderTime();
  });
}

// "Write tags…": ReplayGain tags written into the files themselves, so that a
// player can bring each file to one loudness without a copy. The dialog
// first names the files it will change and asks; then one request to the
// service measures them all and writes the tags, a busy state whose Cancel
// ends that request (the service then stops measuring and changes nothing),
// and a line per file with the tags written or why not. With the Album switch
// on, the files are the album's tracks (the picked files or the batch) and
// get its album tags too, the album measured by the service from the files it
// tags. Only files known by their path can be tagged: the service writes
// into files it reads where they lie.
import { albumTracks } from './album.js';
import { announce } from './announce.js';
import { $, el } from './dom.js';
import { MINUS, baseName } from './format.js';
import { writeTags } from './service.js';
import { isSelected, sortedEntries, state } from './state.js';

const TITLE = 'Write ReplayGain tags into these files?';
const HOW_TO_TAG_BROWSER_FILES =
  'Files added through “Add files…” cannot be tagged: open them with Tavrel, or drop them on the Tavrel window, to tag them.';
const ALBUM_FROM_TAGGED_FILES =
  'Some of the album’s tracks were added through “Add files…” and cannot be tagged: the album tags are computed from the files that will be tagged.';

let run = null; // the request under way: {controller}

const plural = (count, one, many) => `${count} ${count === 1 ? one : many}`;

// What the dialog would tag now: {byPath, fromBrowser, album}. With the Album
// switch on, the album's tracks; else the selected files or all of them.
function chosenEntries() {
  let entries;
  if (state.albumOn) {
    // Every track, a silent one or one the page could not measure included:
    // the service measures them all again.
    entries = albumTracks(sortedEntries(), state.picked);
  } else if ($('#tags-which-selected').checked) {
    entries = sortedEntries().filter(isSelected);
  } else {
    entries = sortedEntries();
  }
  return {
    byPath: entries.filter((e) => e.path !== null),
    fromBrowser: entries.filter((e) => e.path === null),
    album: state.albumOn,
  };
}

function describeChoice() {
  const { byPath, fromBrowser, album } = chosenEntries();
  const count = byPath.length;
  if (!count) {
    $('#tags-summary').textContent = album ? 'No track of the album can be tagged.' : 'No file to tag.';
  } else {
    $('#tags-summary').textContent = album
      ? `Track and album tags for the album’s ${plural(count, 'track', 'tracks')}.`
      : `Track tags for ${plural(count, 'file', 'files')}.`;
  }
  $('#tags-which').hidden = album;
  $('#tags-files').replaceChildren(...byPath.map((e) => el('li', { text: e.name })));
  const note = !fromBrowser.length ? '' : album && count ? ALBUM_FROM_TAGGED_FILES : HOW_TO_TAG_BROWSER_FILES;
  $('#tags-browser-files').textContent = note;
  $('#tags-browser-files').hidden = !note;
  $('#tags-start').disabled = count === 0 || !!run;
}

export function openTagsDialog() {
  const dialog = $('#tags-dialog');
  const selected = sortedEntries().filter(isSelected);
  $('#tags-selected-label').textContent = selected.length > 1
    ? `The ${selected.length} selected files`
    : `The selected file${selected.length ? ` “${selected[0].name}”` : ''}`;
  $('#tags-which-selected').disabled = selected.length === 0;
  if (selected.length === 0) $('#tags-which-all').checked = true;
  $('#tags-title').textContent = TITLE;
  $('#tags-choice').hidden = false;
  $('#tags-run').hidden = true;
  $('#tags-results').replaceChildren();
  $('#tags-error').textContent = '';
  $('#tags-start').hidden = false;
  $('#tags-cancel').textContent = 'Cancel';
  describeChoice();
  if (!dialog.open) dialog.showModal();
}

// A tag's text as the page writes numbers: "-7.89 dB" with a typographic minus.
const shown = (text) => String(text).replace('-', MINUS);

// "written: track −7.89 dB, peak 0.988525 (album −6.10 dB) — take 1.flac";
// a silent track of an album holds the album's gain alone.
export function taggedText(file) {
  const name = baseName(file.path);
  if (!file.ok) return `not written: ${file.error || 'the service gave no reason'} — ${name}`;
  if (file.silent) return `written: album ${shown(file.album_gain)} only, the file is silent — ${name}`;
  const album = file.album_gain === undefined ? '' : ` (album ${shown(file.album_gain)})`;
  return `written: track ${shown(file.track_gain)}, peak ${file.track_peak}${album} — ${name}`;
}

async function writeChosen() {
  const { byPath, album } = chosenEntries();
  if (!byPath.length || run) return;
  run = { controller: new AbortController() };
  $('#tags-error').textContent = '';
  $('#tags-choice').hidden = true;
  $('#tags-run').hidden = false;
  $('#tags-busy-hint').hidden = false;
  $('#tags-progress').removeAttribute('value');
  $('#tags-overall-text').textContent = `Measuring and tagging ${plural(byPath.length, 'file', 'files')}…`;
  $('#tags-start').disabled = true;
  announce($('#tags-overall-text').textContent);
  let outcome;
  try {
    const answer = await writeTags(byPath.map((e) => e.path), album, run.controller.signal);
    const rows = answer.files.map((file) => el('li', { class: `export-row ${file.ok ? 'done' : 'failed'}` },
      el('span', { class: 'export-status', text: taggedText(file) })));
    $('#tags-results').replaceChildren(...rows);
    const written = answer.files.filter((f) => f.ok).length;
    outcome = `${written} of ${plural(answer.files.length, 'file', 'files')} tagged.`;
    // The service's reason when the album got no figure (a track it could not measure).
    if (answer.album_error) outcome += ` ${answer.album_error[0].toUpperCase()}${answer.album_error.slice(1)}.`;
  } catch (err) {
    outcome = err && err.name === 'AbortError'
      ? 'Cancelled before the service answered.'
      : 'No tags were written.';
    if (!(err && err.name === 'AbortError')) $('#tags-error').textContent = err.message;
  } finally {
    run = null;
  }
  $('#tags-progress').value = 1;
  $('#tags-busy-hint').hidden = true;
  $('#tags-overall-text').textContent = outcome;
  $('#tags-title').textContent = 'ReplayGain tags';
  $('#tags-start').hidden = true;
  $('#tags-cancel').textContent = 'Close';
  announce(outcome);
}

function cancelOrClose() {
  if (run) {
    run.controller.abort();
    return;
  }
  $('#tags-dialog').close();
}

export function wireWriteTags() {
  $('#tags-open').addEventListener('click', openTagsDialog);
  $('#tags-start').addEventListener('click', writeChosen);
  $('#tags-cancel').addEventListener('click', cancelOrClose);
  // Escape cancels what is under way before it closes the dialog.
  $('#tags-dialog').addEventListener('cancel', (event) => {
    if (run) { event.preventDefault(); cancelOrClose(); }
  });
  for (const id of ['#tags-which-all', '#tags-which-selected']) $(id).addEventListener('change', describeChoice);
}

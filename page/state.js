// The page's one state: the files of the batch, the target and ceiling,
// whether the batch (or the files picked together) is one album, the
// delivery they are checked against, the sort, the table's optional columns,
// the selected and the playing file. Every other module reads it here;
// the batch pipeline, the settings and the player change it.
import { albumLevels, albumMembers } from './album.js';
import { entryGain } from './gain.js';
import { sortEntries } from './sorting.js';

export const state = {
  entries: [],
  nextId: 1,
  target: -14,
  ceiling: -1,
  presetId: 'streaming',
  deliveryId: null,
  // The LRA, max short-term and PLR columns: shown, hidden, or null until the
  // user chooses (then shown where the window is wide enough).
  showDynamics: null,
  sort: { key: 'index', dir: 1 },
  selectedId: null,
  // Files picked together with Ctrl-click (the selected one among them);
  // empty when only the selected file is.
  picked: new Set(),
  // The "Album" switch: the batch, or the files picked together, as one album.
  albumOn: false,
  // The album's levels while the switch is on (album.js), else null: the
  // gain rule reads it from here as from any settings.
  get album() { return this.albumOn ? currentAlbum(this) : null; },
  currentId: null,
  normalised: true,
  volume: 1,
  inFlight: 0,
  hadActivity: false,
};

// The album's levels, worked out again only when its tracks or their
// measurements change.
let albumCache = { members: [], levels: null };
function currentAlbum(settings) {
  const members = albumMembers(settings.entries, settings.picked);
  const cached = albumCache.members;
  const same = cached.length === members.length &&
    members.every((e, i) => cached[i].entry === e && cached[i].blocks === e.gatingBlocks && cached[i].lufs === e.lufs);
  if (!same) {
    albumCache = { members: members.map((e) => ({ entry: e, blocks: e.gatingBlocks, lufs: e.lufs })), levels: albumLevels(members) };
  }
  return albumCache.levels;
}

// Whether `entry` is selected: picked with others, or the one selected file.
export function isSelected(entry) {
  return state.picked.size ? state.picked.has(entry.id) : entry.id === state.selectedId;
}

export const byId = (id) => state.entries.find((e) => e.id === id) || null;

// The gain of a file under the current target and ceiling; null until measured.
export function gainOf(entry) {
  return entryGain(entry, state);
}

// The files in the order the table shows them.
export function sortedEntries() {
  return sortEntries(state.entries, state.sort, state);
}

// The file in the player, or null.
export function currentEntry() { return byId(state.currentId); }

// Whether a file can be played: one known by its path streams from the
// service at once, one from the browser plays from its own bytes; a path the
// service did not find cannot.
export function canPlay(entry) {
  return !!entry && !entry.missing && (entry.path !== null || entry.blob !== null);
}

// Changes that several views show at once: which file is selected (or which
// files are picked together), in which
// order the files are listed, and drawing every view afresh. The views draw;
// this is where one change reaches all of them.
import { announce } from './announce.js';
import { renderChart, renderChartSelection } from './chart.js';
import { renderLoudnessGraph } from './loudness_graph.js';
import { renderPlayer } from './player_view.js';
import { renderSummary } from './summary.js';
import { byId, currentEntry, sortedEntries, state } from './state.js';
import { COLUMNS, renderHead, renderTable, reorderRows, rowFor, showSelection } from './table.js';

// Selects the file `id` alone.
export function select(id, scroll) {
  const previous = state.selectedId;
  state.selectedId = id;
  state.picked = new Set();
  showSelection(previous);
  const tr = byId(id) ? rowFor(byId(id)) : null;
  if (tr && scroll) {
    tr.focus({ preventScroll: true });
    tr.scrollIntoView({ block: 'nearest' });
  }
  renderChartSelection();
  if (previous !== id) renderLoudnessGraph();
  if (!currentEntry()) renderPlayer();
}

// Ctrl-click: adds the file `id` to the files picked together, or takes it
// out when it is among them; the file added last is the selected one.
export function togglePicked(id) {
  const previous = state.selectedId;
  const picked = new Set(state.picked.size ? state.picked : state.selectedId !== null ? [state.selectedId] : []);
  if (picked.has(id) && picked.size > 1) {
    picked.delete(id);
    if (state.selectedId === id) state.selectedId = [...picked].pop();
  } else {
    picked.add(id);
    state.selectedId = id;
  }
  state.picked = picked.size > 1 ? picked : new Set();
  showSelection(previous);
  renderChartSelection();
  if (previous !== state.selectedId) renderLoudnessGraph();
  if (!currentEntry()) renderPlayer();
  if (state.picked.size) announce(`${state.picked.size} files selected.`);
}

export function moveSelection(step) {
  const order = sortedEntries();
  if (!order.length) return;
  let i = order.findIndex((e) => e.id === state.selectedId);
  i = i < 0 ? (step > 0 ? 0 : order.length - 1) : Math.min(order.length - 1, Math.max(0, i + step));
  select(order[i].id, true);
}

// Sorts by column `key`, or turns its direction when it sorts already.
export function setSort(key) {
  const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.sort : null;
  if (state.sort.key === key) state.sort.dir = -state.sort.dir;
  else state.sort = { key, dir: 1 };
  renderHead();
  reorderRows();
  renderChart();
  const col = COLUMNS.find((c) => c.key === key);
  announce(`Sorted by ${col.sortLabel}, ${state.sort.dir > 0 ? 'ascending' : 'descending'}.`);
  if (focused) {
    const again = document.querySelector(`#head-row button[data-sort="${focused}"]`);
    if (again) again.focus();
  }
}

export function renderAll() {
  renderTable();
  renderSummary();
  renderChart();
  renderLoudnessGraph();
  renderPlayer();
}

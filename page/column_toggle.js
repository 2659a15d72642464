// The switch beside the table that shows or hides the dynamics columns (LRA,
// max short-term, PLR). Until the user turns it, the columns follow the
// window's width; the choice lasts as long as the page.
import { announce } from './announce.js';
import { $ } from './dom.js';
import { state } from './state.js';
import { COLUMNS, DYNAMICS_WIDTH, dynamicsShown, renderTable, reorderRows } from './table.js';

function renderSwitch() {
  $('#dynamics-columns').setAttribute('aria-checked', String(dynamicsShown()));
}

function columnsChanged() {
  if (!dynamicsShown() && COLUMNS.some((c) => c.key === state.sort.key && c.group === 'dynamics')) {
    state.sort = { key: 'index', dir: 1 };
  }
  renderTable();
  reorderRows();
  renderSwitch();
}

export function wireColumnToggle() {
  $('#dynamics-columns').addEventListener('click', () => {
    state.showDynamics = !dynamicsShown();
    columnsChanged();
    announce(state.showDynamics ? 'Showing the LRA, max short-term and PLR columns.' : 'Hiding the LRA, max short-term and PLR columns.');
  });
  if (window.matchMedia) {
    const wide = window.matchMedia(DYNAMICS_WIDTH);
    const follow = () => { if (state.showDynamics === null) columnsChanged(); };
    if (wide.addEventListener) wide.addEventListener('change', follow);
    else if (wide.addListener) wide.addListener(follow);
  }
  renderSwitch();
}

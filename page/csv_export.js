// "Export CSV": the table as a CSV file, saved through the browser's download.
import { announce } from './announce.js';
import { buildCsv } from './csv.js';
import { el } from './dom.js';
import { sortedEntries, state } from './state.js';

// The table as CSV text, in the order shown.
export function tableCsv() {
  return buildCsv(sortedEntries(), state);
}

export function exportCsv() {
  if (!state.entries.length) return;
  // The byte-order mark lets spreadsheet programs read non-ASCII names.
  const blob = new Blob(['\ufeff' + tableCsv()], { type: 'text/csv;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const link = el('a', { href: url, download: 'tavrel-loudness.csv', hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 5 * 60 * 1000);
  announce('Exported the table as CSV.');
}

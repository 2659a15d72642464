// The line above the table: how many files, how many measured and failed,
// the loudest and the quietest (buttons that select them: main.js takes their
// clicks by data-id), the spread, how many the ceiling limits, how many pass
// the chosen delivery as they are and as played normalised; with the Album
// switch on, a line for the album.
import { deliveryById, entryDelivery } from './delivery.js';
import { $, el } from './dom.js';
import { fmtNumber, fmtSigned } from './format.js';
import { albumGain } from './gain.js';
import { gainOf, state } from './state.js';

export function renderSummary() {
  const box = $('#summary');
  const total = state.entries.length;
  const done = state.entries.filter((e) => e.state === 'done');
  const failed = state.entries.filter((e) => e.state === 'failed').length;
  const busy = state.entries.filter((e) => e.state === 'measuring').length;
  const waiting = state.entries.filter((e) => e.state === 'waiting').length;
  const parts = [];
  const stat = (label, value, title) => el('span', { class: 'stat', title }, el('span', { class: 'label', text: label + ' ' }), el('b', { text: value }));
  parts.push(stat('Files', String(total)));
  parts.push(stat('Measured', `${done.length}${busy || waiting ? ` (${busy + waiting} to go)` : ''}`));
  if (failed) parts.push(stat('Failed', String(failed)));
  if (done.length) {
    let loud = done[0];
    let quiet = done[0];
    for (const e of done) {
      if (e.lufs > loud.lufs) loud = e;
      if (e.lufs < quiet.lufs) quiet = e;
    }
    const jump = (label, entry) => el('button', {
      type: 'button', class: 'stat link', title: `${entry.name}: select it in the table`,
      'aria-label': `${label}: ${entry.name}, ${fmtNumber(entry.lufs, 1)} LUFS`,
      'data-id': entry.id,
    }, el('span', { class: 'label', text: label + ' ' }), el('b', { text: `${fmtNumber(entry.lufs, 1)} LUFS` }));
    parts.push(jump('Loudest', loud));
    parts.push(jump('Quietest', quiet));
    parts.push(stat('Spread', `${fmtNumber(loud.lufs - quiet.lufs, 1)} LU`, 'Loudest minus quietest'));
    const limited = done.filter((e) => gainOf(e).limited).length;
    if (limited) parts.push(stat('Limited by the ceiling', String(limited)));
    const delivery = deliveryById(state.deliveryId);
    if (delivery) {
      const checks = done.map((e) => entryDelivery(e, delivery, state));
      const asIs = checks.filter((c) => c.asIs.verdict === 'pass').length;
      const normalised = checks.filter((c) => c.normalised.verdict === 'pass').length;
      parts.push(stat(`${delivery.name} pass`, `${asIs} as is, ${normalised} normalised`,
        `Of ${done.length} measured: ${asIs} pass as they are, ${normalised} as played normalised`));
    }
  }
  if (state.albumOn) parts.push(albumRow(stat));
  $('#retry-failed').hidden = failed === 0;
  box.replaceChildren(...parts);
  box.dataset.loudest = '';
  if (done.length) {
    const values = done.map((e) => e.lufs);
    box.dataset.loudest = String(Math.max(...values));
    box.dataset.quietest = String(Math.min(...values));
  }
}

// The album's line: how many tracks, its loudness, its peak and its one gain.
function albumRow(stat) {
  const album = state.album;
  const row = el('div', { class: 'album-summary', id: 'album-summary', role: 'group', 'aria-label': 'Album' });
  if (!album) {
    row.append(stat('Album', 'no file measured yet'));
    return row;
  }
  const gain = albumGain(album, state);
  const tracks = `${album.count} ${album.count === 1 ? 'file' : 'files'}${state.picked.size ? ' selected' : ''}`;
  row.append(
    stat('Album', tracks),
    stat('Album loudness', album.lufs === null ? '—' : `${fmtNumber(album.lufs, 1)} LUFS`,
      'The blocks of every track gated together'),
    stat('Album peak', album.peak === null ? '—' : `${fmtNumber(album.peak, 1)} dBTP`, 'The highest true peak of its tracks'),
    stat('Album gain', gain === null ? '—' : `${fmtSigned(gain.gain, 1)} dB${gain.limited ? ' (limited)' : ''}`,
      'One gain for every track'));
  row.dataset.lufs = album.lufs === null ? '' : String(album.lufs);
  row.dataset.peak = album.peak === null ? '' : String(album.peak);
  row.dataset.gain = gain === null ? '' : String(gain.gain);
  return row;
}

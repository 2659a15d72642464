// The player's display: the play button's state, the name and gain of the
// playing file (or what is selected), the normalised gain, the position and
// length. Draws only; playback.js acts.
import { audio } from './audio_graph.js';
import { $ } from './dom.js';
import { entryPeak } from './dynamics.js';
import { fmtNumber, fmtSigned, fmtTime } from './format.js';
import { byId, canPlay, currentEntry, gainOf, state } from './state.js';

let seeking = false;

// While the position slider is dragged, the slider is left where the user holds it.
export function setSeeking(on) { seeking = on; }

export function renderPlayer() {
  const entry = currentEntry();
  const playing = entry && !audio.paused;
  $('#play').setAttribute('aria-label', playing ? 'Pause' : 'Play');
  $('#play').title = playing ? 'Pause (Space)' : 'Play (Space)';
  $('#play-icon').setAttribute('d', playing ? 'M7 5h4v14H7zm6 0h4v14h-4z' : 'M8 5v14l11-7z');
  $('#np-title').textContent = entry ? entry.name : 'Nothing playing';
  const sub = $('#np-sub');
  const gainText = $('#norm-gain');
  if (!entry) {
    const picked = byId(state.selectedId);
    sub.textContent = canPlay(picked) ? `Selected: ${picked.name}`
      : state.entries.some(canPlay) ? 'Select a file and press Play' : 'Add files to play them';
    gainText.textContent = '';
  } else {
    const c = gainOf(entry);
    if (!c) {
      sub.textContent = entry.state === 'failed' ? 'Not measured: playing as it is' : 'Not measured yet: playing as it is';
      gainText.textContent = '0.0 dB';
    } else {
      const parts = [`${fmtNumber(entry.lufs, 1)} LUFS`];
      if (state.normalised) {
        parts.push(c.album ? `album gain ${fmtSigned(c.gain, 1)} dB` : `${fmtSigned(c.gain, 1)} dB to ${fmtNumber(state.target, 1)} LUFS`);
        if (c.limited) parts.push(`limited by the ${fmtNumber(state.ceiling, 1)} dBTP ceiling`);
        if (c.peakUnknown && c.gain > 0) parts.push('true peak unknown: may clip');
        else if (c.predictedPeak !== null) parts.push(`peak ${fmtNumber(c.predictedPeak, 1)} dBTP`);
      } else {
        parts.push('as it is');
        const peak = entryPeak(entry);
        if (peak !== null) parts.push(`peak ${fmtNumber(peak, 1)} dBTP`);
      }
      sub.textContent = parts.join(' · ');
      gainText.textContent = state.normalised ? `${fmtSigned(c.gain, 1)} dB` : '0.0 dB';
    }
  }
  for (const id of ['prev', 'next', 'play']) $('#' + id).disabled = !state.entries.some(canPlay);
  renderTime();
}

export function renderTime() {
  const seek = $('#seek');
  const duration = Number.isFinite(audio.duration) ? audio.duration : 0;
  const current = audio.currentTime || 0;
  seek.disabled = !currentEntry() || duration === 0;
  seek.max = String(duration);
  if (!seeking) seek.value = String(current);
  seek.setAttribute('aria-valuetext', `${fmtTime(current)} of ${fmtTime(duration, true)}`);
  $('#time-current').textContent = fmtTime(current);
  $('#time-total').textContent = fmtTime(duration, true);
}

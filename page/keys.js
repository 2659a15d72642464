// The keyboard: Space plays and pauses, the left and right arrows seek, up
// and down move the selection, Enter plays the selected file, N switches
// normalised playback; never while the user types or works a control.
import { playEntry, seekBy, setNormalised, togglePlay } from './playback.js';
import { moveSelection } from './selection.js';
import { byId, state } from './state.js';

const SEEK_STEP = 5;              // seconds, for the arrow keys

function isTextEntry(target) {
  if (!target || !target.closest) return false;
  if (target.closest('textarea, select, [contenteditable=""], [contenteditable="true"]')) return true;
  const input = target.closest('input');
  return !!input && !['range', 'checkbox', 'radio', 'button', 'file'].includes(input.type);
}

export function wireKeys() {
  document.addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey || event.defaultPrevented) return;
    const t = event.target;
    const typing = isTextEntry(t);
    const onControl = t && t.closest && t.closest('button, a, summary, select, [role="switch"]');
    const onRange = t && t.closest && t.closest('input[type="range"]');
    switch (event.key) {
      case ' ':
      case 'Spacebar':
        if (typing || onControl) return;
        event.preventDefault();
        togglePlay();
        break;
      case 'ArrowLeft':
      case 'ArrowRight':
        if (typing || onRange || (t.closest && t.closest('select'))) return;
        event.preventDefault();
        seekBy(event.key === 'ArrowLeft' ? -SEEK_STEP : SEEK_STEP);
        break;
      case 'ArrowUp':
      case 'ArrowDown':
        if (typing || onRange || (t.closest && t.closest('select'))) return;
        event.preventDefault();
        moveSelection(event.key === 'ArrowUp' ? -1 : 1);
        break;
      case 'Enter':
        if (typing || onControl) return;
        if (state.selectedId !== null) {
          event.preventDefault();
          playEntry(byId(state.selectedId));
        }
        break;
      case 'n':
      case 'N':
        if (typing) return;
        event.preventDefault();
        setNormalised(!state.normalised);
        break;
      default:
    }
  });
}

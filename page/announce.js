// Tells assistive technology what just happened, through the page's polite
// status region.
import { $ } from './dom.js';

export function announce(text) {
  const region = $('#status');
  region.textContent = '';
  // A fresh text node on the next frame makes screen readers read repeats too.
  requestAnimationFrame(() => { region.textContent = text; });
}

// The banner above the player: why the service cannot be reached or refused
// the page, and when the opened files could not be listed.
import { $ } from './dom.js';

let bannerKind = null;

export function showBanner(kind, title, text, offerRetry) {
  bannerKind = kind;
  $('#banner-title').textContent = title;
  $('#banner-text').textContent = text;
  $('#banner-retry').hidden = !offerRetry;
  $('#banner').hidden = false;
}

export function hideBanner() {
  bannerKind = null;
  $('#banner').hidden = true;
}

// `kind` of a ServiceFault: 'forbidden' or 'down'.
export function serviceFault(kind) {
  if (kind === 'forbidden') {
    showBanner('forbidden', 'Access refused.',
      'The Tavrel service refused this page’s request (403 Forbidden). This page works only inside the Tavrel window that opened it. Files already listed stay here.',
      true);
  } else {
    showBanner('down', 'The Tavrel service is not answering.',
      'Files cannot be measured or played until it answers again; if Tavrel was closed, start it again. Nothing listed here is lost: retry the failed files once it is back.',
      true);
  }
}

// The service answered again: a banner about it goes.
export function serviceOk() {
  if (bannerKind === 'down' || bannerKind === 'forbidden') hideBanner();
}

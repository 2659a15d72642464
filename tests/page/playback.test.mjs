// Playback of a measured batch: the normalised switch changes only the gain of
// the running playback, the level meter follows it, keys and auto-advance.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  launchBrowser, openPage,
  startService, tempDir, waitForBatch, writeWav,
} from './harness.mjs';

const player = (page) => page.evaluate(() => window.tavrel.player());
const waitPlayer = (page, predicate, arg) =>
  page.waitForFunction(`(${predicate})(window.tavrel.player(), ${JSON.stringify(arg ?? null)})`, null, { timeout: 20000 });

describe('playback', () => {
  let tmp;
  let service;
  let browser;
  let page;

  before(async () => {
    tmp = tempDir();
    const quiet = writeWav(path.join(tmp.dir, 'a quiet.wav'), { channels: 1, seconds: 20, dbfs: -20 });
    const loud = writeWav(path.join(tmp.dir, 'b loud.wav'), { channels: 2, seconds: 10, dbfs: -6 });
    service = await startService({ files: [quiet, loud] });
    browser = await launchBrowser();
    ({ page } = await openPage(browser, service));
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    tmp?.remove();
  });

  it('toggles between the file at its gain and as it is without restarting', async () => {
    const [quiet, loud] = await waitForBatch(page, 2);
    assert.equal(quiet.state, 'done');
    assert.equal(loud.state, 'done');
    const quietFactor = 10 ** (quiet.gain / 20);   // about +9 dB

    assert.ok(await page.getByRole('button', { name: 'Play', exact: true }).isEnabled());
    // Keyboard: move the selection down and up, then play the selected file.
    await page.locator('#rows tr').first().focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.locator('#rows tr[aria-selected="true"] td.c-name').textContent(), 'b loud.wav');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.locator('#rows tr[aria-selected="true"] td.c-name').textContent(), 'a quiet.wav');
    await page.keyboard.press('Enter');
    await waitPlayer(page, (p) => !p.paused && p.currentTime > 0.3);
    await waitPlayer(page, (p, f) => Math.abs(p.gainValue - f) < 1e-3, quietFactor);
    const before = await player(page);
    assert.equal(before.currentId, quiet.id);
    assert.equal(before.loads, 1);
    assert.ok(Math.abs(before.wantedGain - quietFactor) < 1e-6);
    // Level after the gain: a -20 dBFS sine at +9 dB peaks near -11 dBFS.
    await page.waitForFunction(() => Math.abs(Number(document.querySelector('#meter-readout').textContent
      .replace('\u2212', '-').replace(/[^0-9.\-]/g, '')) + 10.99) < 1);

    await page.keyboard.press('n');
    await waitPlayer(page, (p) => Math.abs(p.gainValue - 1) < 1e-3);
    const off = await player(page);
    assert.equal(off.normalised, false);
    assert.equal(off.paused, false);
    assert.equal(off.loads, before.loads, 'the element was not given a new source');
    assert.equal(off.src, before.src);
    assert.ok(off.currentTime > before.currentTime, 'playback went on from where it was');
    await waitPlayer(page, (p, t0) => p.currentTime > t0 + 0.3, off.currentTime);
    assert.equal(await page.locator('#normalised').getAttribute('aria-checked'), 'false');
    await page.waitForFunction(() => Math.abs(Number(document.querySelector('#meter-readout').textContent
      .replace('\u2212', '-').replace(/[^0-9.\-]/g, '')) + 20) < 1);

    await page.getByRole('switch', { name: 'Normalised' }).click();
    await waitPlayer(page, (p, f) => Math.abs(p.gainValue - f) < 1e-3, quietFactor);
    const on = await player(page);
    assert.equal(on.loads, before.loads);
    assert.ok(on.currentTime > off.currentTime);
    assert.equal(await page.locator('#normalised').getAttribute('aria-checked'), 'true');
    assert.match(await page.locator('#norm-gain').textContent(), /^\+9\.0 dB$/);

    // Space pauses and resumes; the arrow keys seek by five seconds.
    await page.locator('#rows tr').first().focus();
    await page.keyboard.press('Space');
    await waitPlayer(page, (p) => p.paused);
    const paused = await player(page);
    await page.keyboard.press('ArrowRight');
    const seeked = await player(page);
    assert.ok(Math.abs(seeked.currentTime - paused.currentTime - 5) < 0.05, `seek +5 s: ${paused.currentTime} -> ${seeked.currentTime}`);
    await page.keyboard.press('ArrowLeft');
    assert.ok(Math.abs((await player(page)).currentTime - paused.currentTime) < 0.05);
    await page.keyboard.press('Space');
    await waitPlayer(page, (p) => !p.paused);
    assert.equal(await page.locator('#time-total').textContent(), '0:20');
  });

  it('moves on to the next file by itself and with the buttons, each at its own gain', async () => {
    const [quiet, loud] = await page.evaluate(() => window.tavrel.entries());
    const loudFactor = 10 ** (loud.gain / 20);
    await page.evaluate(() => { const a = document.querySelector('#audio'); a.currentTime = a.duration - 0.3; });
    await waitPlayer(page, (p, id) => p.currentId === id && !p.paused && p.currentTime > 0.1, loud.id);
    await waitPlayer(page, (p, f) => Math.abs(p.gainValue - f) < 1e-3, loudFactor);
    assert.equal(await page.locator('#np-title').textContent(), 'b loud.wav');
    assert.equal(await page.locator('#rows tr[aria-current="true"] td.c-name').textContent(), 'b loud.wav');

    await page.getByRole('button', { name: 'Previous file' }).click();
    await waitPlayer(page, (p, id) => p.currentId === id, quiet.id);
    await page.getByRole('button', { name: 'Next file' }).click();
    await waitPlayer(page, (p, id) => p.currentId === id, loud.id);
    // The playing row's own button pauses it; the big button resumes and pauses.
    await page.getByRole('button', { name: 'Pause b loud.wav' }).click();
    await waitPlayer(page, (p) => p.paused);
    await page.getByRole('button', { name: 'Play', exact: true }).click();
    await waitPlayer(page, (p, id) => !p.paused && p.currentId === id, loud.id);
    await page.getByRole('button', { name: 'Pause', exact: true }).click();
    await waitPlayer(page, (p) => p.paused);
    assert.deepEqual(page.errors, []);
  });
});

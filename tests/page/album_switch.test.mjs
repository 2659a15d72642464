// The Album switch in Chromium against a real service: the batch, or the
// files picked together with Ctrl-click, gated together into one album
// loudness from the blocks the service lists; one album gain for each of its
// tracks in the table, the summary, the chart and the player.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openPage, startService, tempDir, waitForBatch, writeWav } from './harness.mjs';

const energy = (lufs) => 10 ** ((lufs + 0.691) / 10);
const loudness = (e) => 10 * Math.log10(e) - 0.691;
const album = (page) => page.evaluate(() => window.tavrel.album());
const near = (actual, expected, tolerance, what) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual}, expected ${expected}`);

describe('album switch', () => {
  let tmp;
  let service;
  let browser;
  let page;
  let rows;

  before(async () => {
    tmp = tempDir();
    // Stereo sines at -20 and -30 dBFS read -20 and -30 LUFS; in mono -20 dBFS reads -23 LUFS.
    const files = [
      writeWav(path.join(tmp.dir, 'a loud.wav'), { channels: 2, seconds: 10, dbfs: -20 }),
      writeWav(path.join(tmp.dir, 'b quiet.wav'), { channels: 2, seconds: 10, dbfs: -30 }),
      writeWav(path.join(tmp.dir, 'c mono.wav'), { channels: 1, seconds: 10, dbfs: -20 }),
      // Silence has no loudness: the service says so, and the album goes on without it.
      writeWav(path.join(tmp.dir, 'd silent.wav'), { channels: 2, seconds: 5, dbfs: -300 }),
    ];
    service = await startService({ files });
    browser = await launchBrowser();
    ({ page } = await openPage(browser, service));
    rows = await waitForBatch(page, 4);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    tmp?.remove();
  });

  it('gives every track of the batch the gain of their gated album loudness', async () => {
    const [a, b, c, silent] = rows;
    assert.equal(silent.state, 'failed');
    assert.equal(await album(page), null, 'no album while the switch is off');
    await page.getByRole('switch', { name: 'Album' }).click();
    assert.equal(await page.locator('#album').getAttribute('aria-checked'), 'true');
    const whole = await album(page);
    assert.equal(whole.count, 3);
    // Equal lengths of steady tones: the power mean of the three, not the mean of the figures.
    near(whole.lufs, loudness((energy(a.lufs) + energy(b.lufs) + energy(c.lufs)) / 3), 0.01, 'album loudness');
    assert.ok(whole.lufs - (a.lufs + b.lufs + c.lufs) / 3 > 1.5, 'well above the mean of the figures');
    near(whole.peak, Math.max(a.highestTruePeak, b.highestTruePeak, c.highestTruePeak), 1e-9, 'album peak');
    near(whole.gain, -14 - whole.lufs, 1e-6, 'album gain');
    for (const entry of (await page.evaluate(() => window.tavrel.entries())).slice(0, 3)) {
      assert.equal(entry.gain, whole.gain, entry.name);
      assert.equal(entry.albumGain, true, entry.name);
    }
    const summary = await page.locator('#album-summary').textContent();
    assert.match(summary, /Album 3 files/);
    assert.match(summary, new RegExp(`Album loudness ${whole.lufs.toFixed(1).replace('-', '\u2212')} LUFS`));
    assert.match(summary, /Album peak \u221220\.\d dBTP/);
    assert.match(summary, new RegExp(`Album gain \\+${whole.gain.toFixed(1)} dB`));
    assert.match(await page.locator(`#chart g[data-id="${b.id}"] title`).textContent(), /Album gain \+\d+\.\d dB/);
    assert.deepEqual(page.errors, []);
  });

  it('plays a track at the album gain, and at its own once the switch is off', async () => {
    const b = rows[1];
    const whole = await album(page);
    await page.locator('#rows tr', { hasText: 'b quiet.wav' }).dblclick();
    await page.waitForFunction((f) => Math.abs(window.tavrel.player().wantedGain - f) < 1e-9, 10 ** (whole.gain / 20));
    assert.match(await page.locator('#np-sub').textContent(), /album gain \+\d+\.\d dB/);
    await page.getByRole('switch', { name: 'Album' }).click();
    await page.waitForFunction((f) => Math.abs(window.tavrel.player().wantedGain - f) < 1e-9, 10 ** (b.gain / 20));
    assert.equal(await page.locator('#album-summary').count(), 0);
    await page.locator('#play').click();
  });

  it('makes an album of the files picked with Ctrl-click, the others keeping their own gain', async () => {
    const [a, b, c] = rows;
    await page.getByRole('switch', { name: 'Album' }).click();
    await page.locator('#rows tr', { hasText: 'a loud.wav' }).click();
    await page.locator('#rows tr', { hasText: 'b quiet.wav' }).click({ modifiers: ['Control'] });
    assert.deepEqual(await page.evaluate(() => window.tavrel.selectedIds()), [a.id, b.id]);
    assert.equal(await page.locator('#rows tr[aria-selected="true"]').count(), 2);
    const pair = await album(page);
    assert.deepEqual(pair.ids, [a.id, b.id]);
    near(pair.lufs, loudness((energy(a.lufs) + energy(b.lufs)) / 2), 0.01, 'the pair');
    const shown = await page.evaluate(() => window.tavrel.entries());
    assert.equal(shown[0].gain, pair.gain);
    assert.equal(shown[1].gain, pair.gain);
    assert.equal(shown[2].gain, c.gain, 'the file left out keeps its own gain');
    assert.equal(shown[2].albumGain, false);
    assert.match(await page.locator('#album-summary').textContent(), /Album 2 files selected/);
    // Ctrl-click again takes a file out; with one left, the album is the batch again.
    await page.locator('#rows tr', { hasText: 'b quiet.wav' }).click({ modifiers: ['Control'] });
    assert.equal((await album(page)).count, 3);
    assert.deepEqual(page.errors, []);
  });

  it('exports the tracks at the album gain, each landing at its own loudness plus it', async () => {
    const out = tempDir('tavrel-album-export-');
    try {
      const whole = await album(page);
      await page.click('#export-open');
      assert.match(await page.textContent('#export-summary'), new RegExp(`album gain of \\+${whole.gain.toFixed(1)} dB`));
      await page.check('#export-which-all');
      await page.fill('#export-folder', out.dir);
      await page.click('#export-start');
      await page.waitForFunction(() => /3 of 4 copies written/.test(document.querySelector('#export-overall-text').textContent), null, { timeout: 60000 });
      const statuses = await page.$$eval('#export-results .export-row', (nodes) => nodes.map((n) => ({
        name: n.querySelector('.export-name').textContent, status: n.querySelector('.export-status').textContent,
      })));
      for (const entry of rows.slice(0, 3)) {
        const { status } = statuses.find((s) => s.name === entry.name);
        const written = /^written (\S+) LUFS, \S+ dBTP \(planned (\S+) LUFS, gain (\S+) dB\)/.exec(status);
        assert.ok(written, status);
        const [lufs, planned, gain] = written.slice(1).map((t) => Number(t.replace('\u2212', '-')));
        near(gain, whole.gain, 0.005, `${entry.name} gain`);
        near(planned, entry.lufs + whole.gain, 0.02, `${entry.name} plan`);
        near(lufs, planned, 0.05, `${entry.name} copy`);
      }
      assert.match(statuses.find((s) => s.name === 'd silent.wav').status, /cannot be normalised/);
      await page.click('#export-cancel');
    } finally {
      out.remove();
    }
  });
});

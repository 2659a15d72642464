// "Export normalised…" in Chromium against a real service: copies of the
// opened files written into a folder, the written values shown beside the
// plan, an existing copy replaced only when the user says so, and a cancel
// mid-way leaving nothing in the folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openPage, saveScreenshot, startService, tempDir, waitForBatch, writeWav } from './harness.mjs';

const visibleNames = (dir) => fs.readdirSync(dir).sort();

async function waitUntil(check, what, timeout = 60000) {
  const end = Date.now() + timeout;
  while (!check()) {
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function startExport(page, folder) {
  await page.click('#export-open');
  await page.fill('#export-folder', folder);
  await page.click('#export-start');
}

describe('exporting normalised copies', () => {
  let tmp;
  let out;
  let service;
  let browser;
  let page;

  before(async () => {
    tmp = tempDir();
    out = tempDir('tavrel-export-');
    // A 997 Hz sine at -20 dBFS in stereo reads -20 LUFS; in mono -23 LUFS.
    writeWav(path.join(tmp.dir, 'take 1.wav'), { channels: 2, seconds: 5, dbfs: -20 });
    writeWav(path.join(tmp.dir, 'take 2.wav'), { channels: 1, rate: 44100, seconds: 4, dbfs: -24 });
    service = await startService({ files: [path.join(tmp.dir, 'take 1.wav'), path.join(tmp.dir, 'take 2.wav')] });
    browser = await launchBrowser();
    ({ page } = await openPage(browser, service));
    await waitForBatch(page, 2);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    tmp?.remove();
    out?.remove();
  });

  it('writes both copies and shows what each measured, against the delivery', async () => {
    await page.selectOption('#delivery', 'apple-podcasts');
    await page.selectOption('#preset', { index: 0 });
    const { target, ceiling } = await page.evaluate(() => window.tavrel.settings());
    await startExport(page, out.dir);
    await page.waitForFunction(() => /2 of 2 copies written/.test(document.querySelector('#export-overall-text').textContent), null, { timeout: 60000 });
    assert.deepEqual(visibleNames(out.dir), ['take 1.wav', 'take 2.wav']);
    const rows = await page.$$eval('#export-results .export-status', (nodes) => nodes.map((n) => n.textContent));
    assert.equal(rows.length, 2);
    for (const row of rows) {
      const written = /^written (\S+) LUFS, (\S+) dBTP \(planned (\S+) LUFS/.exec(row);
      assert.ok(written, row);
      const [lufs, peak, planned] = written.slice(1).map((t) => Number(t.replace('\u2212', '-')));
      assert.ok(Math.abs(lufs - planned) <= 0.05, row);
      assert.ok(Math.abs(planned - target) <= 0.05, `a tone this quiet reaches the target: ${row}`);
      assert.ok(peak <= ceiling + 0.01, row);
      assert.match(row, /Apple Podcasts: (passes|fails)/);
    }
    await saveScreenshot(page, 'export-done.png');
  });

  it('asks before replacing copies that exist, and replaces them when told', async () => {
    const before = fs.statSync(path.join(out.dir, 'take 1.wav')).mtimeMs;
    await page.click('#export-start');
    await page.waitForSelector('#export-replace:not([hidden])', { timeout: 60000 });
    assert.match(await page.textContent('#export-replace-text'), /2 files of the same name already exist/);
    assert.equal(fs.statSync(path.join(out.dir, 'take 1.wav')).mtimeMs, before);
    await page.click('#export-replace-yes');
    await page.waitForFunction(() => /2 of 2 copies written/.test(document.querySelector('#export-overall-text').textContent), null, { timeout: 60000 });
    assert.deepEqual(visibleNames(out.dir), ['take 1.wav', 'take 2.wav']);
    await page.click('#export-cancel');
    assert.equal(await page.evaluate(() => document.querySelector('#export-dialog').open), false);
  });

  it('says how to export a file added through the browser, and copies only files known by path', async () => {
    const upload = path.join(tmp.dir, 'from the browser.wav');
    writeWav(upload, { channels: 1, seconds: 2, dbfs: -20 });
    await page.setInputFiles('#file-input', upload);
    await waitForBatch(page, 3);
    await page.click('#export-open');
    assert.match(await page.textContent('#export-browser-files'), /open them with Tavrel, or drop them on the Tavrel window/);
    assert.match(await page.textContent('#export-summary'), /^2 files at/);
    await page.click('#export-cancel');
  });

  it('cancels mid-way and leaves nothing in the folder', async () => {
    const long = tempDir('tavrel-export-long-');
    const target = tempDir('tavrel-export-cancel-');
    try {
      writeWav(path.join(long.dir, 'long.wav'), { channels: 2, seconds: 300, dbfs: -20 });
      await page.evaluate((p) => window.tavrel.addLocalFiles([p]), path.join(long.dir, 'long.wav'));
      await waitForBatch(page, 4);
      await page.click('#export-open');
      await page.check('#export-which-all');
      await page.fill('#export-folder', target.dir);
      await page.click('#export-start');
      await page.waitForFunction(() => [...document.querySelectorAll('#export-results .export-status')]
        .some((n) => /Measuring|Writing/.test(n.textContent)), null, { timeout: 60000 });
      await page.click('#export-cancel');
      await page.waitForFunction(() => /cancelled/.test(document.querySelector('#export-overall-text').textContent), null, { timeout: 60000 });
      // The service removes what it had begun once it sees the page has gone.
      await waitUntil(() => visibleNames(target.dir).every((name) => !name.startsWith('.')) && !visibleNames(target.dir).includes('long.wav'),
        'the unfinished copy to be removed');
      const statuses = await page.$$eval('#export-results .export-status', (nodes) => nodes.map((n) => n.textContent));
      assert.ok(statuses.some((s) => /Cancelled/.test(s)), statuses.join(' | '));
      assert.deepEqual(page.errors, []);
    } finally {
      long.remove();
      target.remove();
    }
  });
});

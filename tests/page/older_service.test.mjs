// A service without /analyse (it answers 404, as one from before the route
// would): the page asks it once, then measures every file added from the
// browser through /upload, and shows what it cannot know as unknown. A
// refusal of /analyse other than 404 is the file's failure, not a reason to
// ask /upload; a file too large to send says how to measure it instead.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  launchBrowser, openPage, startService, tempDir, waitForBatch, writeWav,
} from './harness.mjs';

describe('a service without /analyse', () => {
  let tmp;
  let service;
  let browser;
  const files = [];

  before(async () => {
    tmp = tempDir();
    for (const [name, dbfs] of [['one.wav', -20], ['two.wav', -12], ['three.wav', -26]]) {
      files.push(writeWav(path.join(tmp.dir, name), { channels: 1, seconds: 2, dbfs }));
    }
    service = await startService();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    tmp?.remove();
  });

  // Opens the page with /analyse answered by `answer` ({status, body}) and
  // adds the files with "Add files…"; counts the measuring requests.
  async function openWith(answer) {
    const asked = { analyse: 0, upload: 0 };
    const opened = await openPage(browser, service, {
      viewport: { width: 950, height: 850 },
      beforeLoad: async (p) => {
        p.on('request', (req) => {
          const route = new URL(req.url()).pathname;
          if (route === '/analyse') asked.analyse++;
          if (route === '/upload') asked.upload++;
        });
        await p.route('**/analyse', (route) => route.fulfill(answer));
      },
    });
    const chooser = opened.page.waitForEvent('filechooser');
    await opened.page.locator('#add-files').click();
    await (await chooser).setFiles(files);
    return { ...opened, asked };
  }

  it('asks /analyse once, then measures through /upload', async () => {
    const { context, page, asked } = await openWith({ status: 404, contentType: 'text/plain', body: 'Not Found' });
    const rows = await waitForBatch(page, 3);
    assert.deepEqual(rows.map((r) => [r.name, r.state]), [['one.wav', 'done'], ['two.wav', 'done'], ['three.wav', 'done']]);
    assert.ok(Math.abs(rows[0].lufs - -23.01) < 0.05, `one.wav ${rows[0].lufs}`);
    // Two files start at once, so at most two ask /analyse before the first 404 returns.
    assert.ok(asked.analyse >= 1 && asked.analyse <= 2, `${asked.analyse} requests for /analyse`);
    assert.equal(asked.upload, 3);
    const [one] = rows;
    assert.deepEqual([one.loudnessRange, one.maxShortTerm, one.maxMomentary, one.channelTruePeaks, one.truePeakPosition, one.shortTermValues],
      [null, null, null, null, null, null]);
    // PLR needs only what /upload gives.
    assert.ok(Math.abs(one.plr - 3.01) < 0.05, `PLR ${one.plr}`);

    const row = page.locator('#rows tr', { hasText: 'one.wav' });
    assert.equal(await row.locator('td.c-lra').textContent(), '—');
    assert.equal(await row.locator('td.c-lra').getAttribute('title'), 'Not measured: the service gave no value');
    assert.equal(await row.locator('td.c-plr').textContent(), '3.0');
    await row.click();
    assert.equal(await page.locator('#graph text.empty').textContent(), 'The service gave no loudness over time for this file');
    assert.match(await page.locator('#graph-facts').textContent(), /LRA —/);
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  it('fails the file with the service’s text when /analyse refuses it otherwise', async () => {
    const { context, page, asked } = await openWith({ status: 413, contentType: 'application/json', body: JSON.stringify({ error: 'Too large', success: false }) });
    const rows = await waitForBatch(page, 3);
    assert.deepEqual(rows.map((r) => [r.state, r.error]), Array(3).fill(['failed', 'The file is too large to measure (the limit is 500 MiB). ' +
      'To measure a larger file, open it with Tavrel or drop it on the Tavrel window.']));
    assert.equal(asked.upload, 0);
    await context.close();
  });
});

// Files dropped on the native window arrive as paths; when the service refuses
// the page or stops answering, a banner says so and nothing listed is lost. A
// file from the browser that /analyse refuses fails with the service's words.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  launchBrowser, openPage, saveScreenshot, startService, tempDir, writeWav,
} from './harness.mjs';

const entries = (page) => page.evaluate(() => window.tavrel.entries());
const settled = (page, name) => page.waitForFunction((n) => {
  const row = window.tavrel.entries().find((r) => r.name === n);
  return row && (row.state === 'done' || row.state === 'failed');
}, name, { timeout: 30000 });

describe('dropped paths and service failures', () => {
  let tmp;
  let service;
  let browser;
  let context;
  let page;
  const files = {};

  before(async () => {
    tmp = tempDir();
    files.first = writeWav(path.join(tmp.dir, 'first.wav'), { seconds: 1, dbfs: -18 });
    files.dropped = writeWav(path.join(tmp.dir, 'dropped.wav'), { seconds: 1, dbfs: -24 });
    files.late = writeWav(path.join(tmp.dir, 'late.wav'), { seconds: 1, dbfs: -30 });
    service = await startService();
    browser = await launchBrowser();
    ({ context, page } = await openPage(browser, service));
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    tmp?.remove();
  });

  it('takes paths from the native window through the same pipeline', async () => {
    const added = await page.evaluate((p) => window.tavrelAddLocalFiles(p), [files.dropped, 42, '']);
    assert.equal(added, 1);
    await settled(page, 'dropped.wav');
    await page.waitForFunction(() => window.tavrel.entries()[0].rate !== null);
    const [row] = await entries(page);
    assert.equal(row.path, files.dropped);
    assert.deepEqual([row.channels, row.rate], [1, 48000]);
    assert.equal(row.state, 'done');
    assert.ok(Math.abs(row.lufs - -27.01) <= 0.1, `dropped LUFS ${row.lufs}`);
    assert.equal(await page.locator('#banner').isVisible(), false);
  });

  it('shows a refused request in a banner and keeps the file for a retry', async () => {
    await context.clearCookies();
    await page.evaluate((p) => window.tavrelAddLocalFiles([p]), files.first);
    await settled(page, 'first.wav');
    const row = (await entries(page)).find((r) => r.name === 'first.wav');
    assert.equal(row.state, 'failed');
    assert.equal(row.error, 'Forbidden');
    const banner = page.locator('#banner');
    assert.ok(await banner.isVisible());
    assert.equal(await banner.getAttribute('role'), 'alert');
    assert.match(await banner.textContent(), /refused/);
    assert.match(await banner.textContent(), /403/);

    await context.addCookies([{ name: 'tavrel_session', value: service.token, domain: '127.0.0.1', path: '/' }]);
    const reloaded = page.waitForResponse((r) => r.url().includes('/measure-local-file') && r.url().includes('first.wav'));
    await page.getByRole('button', { name: 'Retry failed files' }).click();
    assert.equal((await reloaded).status(), 200);
    await settled(page, 'first.wav');
    const again = (await entries(page)).find((r) => r.name === 'first.wav');
    assert.equal(again.state, 'done');
    assert.equal(await banner.isVisible(), false);
  });

  it('fails a file from the browser that /analyse refuses, and asks no other route', async () => {
    // [answer of /analyse, the file's error]
    const cases = [
      [{ status: 413, json: { error: 'Too large', success: false } },
        'The file is too large to measure (the limit is 500 MiB). ' +
        'To measure a larger file, open it with Tavrel or drop it on the Tavrel window.'],
      [{ status: 400, json: { error: 'Unsupported file type', success: false } }, 'Unsupported file type'],
      [{ status: 404, contentType: 'text/plain', body: 'Not Found' }, /^The service answered 404\b/],
    ];
    for (const [answer, error] of cases) {
      const asked = [];
      const opened = await openPage(browser, service, {
        beforeLoad: async (p) => {
          p.on('request', (req) => { if (req.method() === 'POST') asked.push(new URL(req.url()).pathname); });
          await p.route('**/analyse', (route) => route.fulfill(answer));
        },
      });
      const chooser = opened.page.waitForEvent('filechooser');
      await opened.page.locator('#add-files').click();
      await (await chooser).setFiles(files.first);
      await settled(opened.page, 'first.wav');
      const [row] = await entries(opened.page);
      assert.equal(row.state, 'failed', answer.status);
      if (typeof error === 'string') assert.equal(row.error, error);
      else assert.match(row.error, error);
      assert.deepEqual(asked, ['/analyse'], `${answer.status}: ${asked}`);
      assert.deepEqual(opened.page.errors, []);
      await opened.context.close();
    }
  });

  it('says so when the service stops answering, and keeps every file', async () => {
    await service.stop();
    await page.evaluate((p) => window.tavrelAddLocalFiles([p]), files.late);
    await settled(page, 'late.wav');
    const rows = await entries(page);
    assert.deepEqual(rows.map((r) => r.name), ['dropped.wav', 'first.wav', 'late.wav']);
    const late = rows.find((r) => r.name === 'late.wav');
    assert.equal(late.state, 'failed');
    assert.equal(late.error, 'The service did not answer.');
    assert.match(await page.locator('#banner').textContent(), /not answering/);
    assert.ok(await page.getByRole('button', { name: 'Retry late.wav' }).isVisible());
    await saveScreenshot(page, 'service-down.png');
    assert.deepEqual(page.errors, []);
  });
});

// The page before any file arrives, its icon and a load without a failed
// request; files dropped in a browser; names that a spreadsheet would run.
// (The gain rule itself is tested without a browser, in gain_rule.test.mjs.)
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openPage, startService, wavBytes } from './harness.mjs';

describe('settings and adding files', () => {
  let service;
  let browser;
  let page;
  // Requests of the page's first load that failed or were answered with an error.
  const failures = [];

  before(async () => {
    service = await startService();
    browser = await launchBrowser();
    ({ page } = await openPage(browser, service, {
      beforeLoad: (p) => {
        p.on('requestfailed', (req) => failures.push(`${req.url()}: ${req.failure()?.errorText}`));
        p.on('response', (res) => { if (res.status() >= 400) failures.push(`${res.url()}: ${res.status()}`); });
      },
    }));
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  it("loads as one document with the application's icon, and nothing it asks for fails", async () => {
    await page.waitForLoadState('networkidle');
    assert.deepEqual(failures, []);
    // An icon in the page keeps browsers from asking for /favicon.ico.
    const icon = await page.evaluate(() => document.querySelector('link[rel="icon"]')?.getAttribute('href') ?? null);
    assert.ok(icon?.startsWith('data:image/svg+xml,'), `icon: ${icon?.slice(0, 40)}`);
    // The icon is the application's own picture, and a browser can draw it.
    assert.match(decodeURIComponent(icon), /^data:image\/svg\+xml,<svg [^]*<\/svg>$/);
    const size = await page.evaluate(async (href) => {
      const image = new Image();
      image.src = href;
      await image.decode();
      return [image.naturalWidth, image.naturalHeight];
    }, icon);
    assert.deepEqual(size, [128, 128]);
    // Everything the page runs or shows is in it: no scripts, styles or frames from elsewhere.
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('script[src], link[rel="stylesheet"], iframe')].length), 0);
  });

  it('states the rule, offers the presets and starts empty', async () => {
    const rule = await page.locator('#rule').textContent();
    assert.match(rule, /target/i);
    assert.match(rule, /ceiling/i);
    const presets = await page.locator('#preset option').allTextContents();
    for (const label of ['Streaming', 'Apple Music', 'Podcast', 'EBU R 128', 'ATSC A/85', 'Custom']) {
      assert.ok(presets.some((p) => p.includes(label)), `preset ${label} in ${presets}`);
    }
    assert.deepEqual(await page.evaluate(() => window.tavrel.settings()),
      { target: -14, ceiling: -1, preset: 'streaming', normalised: true });
    await page.selectOption('#preset', 'ebu');
    assert.equal((await page.evaluate(() => window.tavrel.settings())).target, -23);
    assert.equal(await page.inputValue('#target'), '-23');
    await page.selectOption('#preset', 'atsc');
    assert.equal((await page.evaluate(() => window.tavrel.settings())).target, -24);
    await page.fill('#target', '-18.5');
    assert.deepEqual(await page.evaluate(() => window.tavrel.settings()),
      { target: -18.5, ceiling: -1, preset: 'custom', normalised: true });
    assert.equal(await page.inputValue('#preset'), 'custom');

    assert.ok(await page.locator('#empty').isVisible());
    assert.ok(await page.locator('#export-csv').isDisabled());
    assert.equal(await page.locator('#banner').isVisible(), false);
    assert.deepEqual(page.errors, []);
  });

  it('takes files dropped on the page, and writes risky names as text in the CSV', async () => {
    const dropped = await page.evaluate((bytes) => {
      const transfer = new DataTransfer();
      for (const name of ['=SUM(A1).wav', '@dropped.wav']) {
        transfer.items.add(new File([new Uint8Array(bytes)], name, { type: 'audio/wav' }));
      }
      window.dispatchEvent(new DragEvent('dragenter', { dataTransfer: transfer, cancelable: true }));
      const overlay = !document.querySelector('#dropzone').hidden;
      const event = new DragEvent('drop', { dataTransfer: transfer, cancelable: true });
      window.dispatchEvent(event);
      return { overlay, taken: event.defaultPrevented, hiddenAfter: document.querySelector('#dropzone').hidden };
    }, [...wavBytes({ seconds: 1 })]);
    assert.deepEqual(dropped, { overlay: true, taken: true, hiddenAfter: true });
    await page.waitForFunction(() => window.tavrel.entries().length === 2 &&
      window.tavrel.entries().every((r) => r.state === 'done' || r.state === 'failed'), null, { timeout: 30000 });
    const rows = await page.evaluate(() => window.tavrel.entries());
    assert.deepEqual(rows.map((r) => [r.name, r.channels, r.rate, r.duration]),
      [['=SUM(A1).wav', 1, 48000, 1], ['@dropped.wav', 1, 48000, 1]]);
    const csv = (await page.evaluate(() => window.tavrel.csv())).split('\r\n');
    assert.ok(csv[1].startsWith("'=SUM(A1).wav,"), csv[1]);
    assert.ok(csv[2].startsWith("'@dropped.wav,"), csv[2]);
    assert.ok(await page.locator('#empty').isHidden());
    assert.ok(await page.locator('#export-csv').isEnabled());
  });
});

// The page's gain rule, called through the page itself; the page before any
// file arrives; files dropped in a browser; names that a spreadsheet would run.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openPage, startService, wavBytes } from './harness.mjs';

describe('gain rule, settings and adding files', () => {
  let service;
  let browser;
  let page;

  before(async () => {
    service = await startService();
    browser = await launchBrowser();
    ({ page } = await openPage(browser, service));
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  it('brings each file to the target unless its true peak would pass the ceiling', async () => {
    // [case, lufs, truePeak, target, ceiling, gain, limited, predictedPeak, peakUnknown]
    const cases = [
      ['quiet file, room to spare', -23.01, -20, -14, -1, 9.01, false, -10.99, false],
      ['loud file turned down', -6, -6, -14, -1, -8, false, -14, false],
      ['peak would pass the ceiling', -20, -3, -14, -1, 2, true, -1, false],
      ['exactly at the ceiling is allowed', -20, -7, -14, -1, 6, false, -1, false],
      ['peak already above the ceiling, turned down enough anyway', -8, 0.5, -14, -1, -6, false, -5.5, false],
      ['peak above the ceiling and too quiet: gain turns negative', -15, 0.2, -14, -1, -1.2, true, -1, false],
      ['EBU R 128 target with a -2 dBTP ceiling', -30, -10, -23, -2, 7, false, -3, false],
      ['no true peak: plain gain, marked', -20, null, -14, -1, 6, false, null, true],
      ['no true peak, turning down', -9.5, null, -16, -1, -6.5, false, null, true],
      ['already at the target', -14, -4, -14, -1, 0, false, -4, false],
    ];
    const results = await page.evaluate((rows) => rows.map(([, lufs, tp, target, ceiling]) =>
      window.tavrel.gainFor(lufs, tp, target, ceiling)), cases);
    cases.forEach(([name, , , , , gain, limited, predictedPeak, peakUnknown], i) => {
      const r = results[i];
      assert.ok(Math.abs(r.gain - gain) < 1e-9, `${name}: gain ${r.gain}, expected ${gain}`);
      assert.equal(r.limited, limited, `${name}: limited`);
      assert.equal(r.peakUnknown, peakUnknown, `${name}: peakUnknown`);
      if (predictedPeak === null) assert.equal(r.predictedPeak, null, `${name}: predicted peak`);
      else assert.ok(Math.abs(r.predictedPeak - predictedPeak) < 1e-9, `${name}: predicted ${r.predictedPeak}, expected ${predictedPeak}`);
      if (!r.peakUnknown) assert.ok(r.predictedPeak <= cases[i][4] + 1e-9, `${name}: stays at or below the ceiling`);
    });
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

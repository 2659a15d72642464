// A batch through the real service: opened files measured where they lie, a
// file added with the button sent to be measured, failures with the service's
// own text and a retry, sorting, the limited mark, the overview, the CSV
// export and screenshots.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  launchBrowser, openPage, saveScreenshot, shownNumber,
  startService, tempDir, waitForBatch, writeWav,
} from './harness.mjs';

const near = (actual, expected, what, tolerance = 0.1) =>
  assert.ok(actual !== null && Math.abs(actual - expected) <= tolerance, `${what}: ${actual}, expected ${expected} ± ${tolerance}`);

describe('a measured batch', () => {
  let tmp;
  let service;
  let browser;
  let page;
  const files = {};
  // Requests that load or measure a file, in flight now and at most, and
  // the routes asked with the file each names (one sent names none).
  const work = { now: 0, most: 0, total: 0, asked: [] };
  const isWork = (req) => /\/(load-local-file|measure-local-file|analyse|upload)\b/.test(req.url());
  const watchWork = (p) => {
    p.on('request', (req) => {
      if (!isWork(req)) return;
      const url = new URL(req.url());
      work.asked.push([url.pathname, url.searchParams.get('path')]);
      work.total++;
      work.most = Math.max(work.most, ++work.now);
    });
    const done = (req) => { if (isWork(req)) work.now--; };
    p.on('requestfinished', done);
    p.on('requestfailed', done);
  };

  before(async () => {
    tmp = tempDir();
    // A 997 Hz sine at full scale reads -3.01 LUFS in mono and 0.00 in stereo.
    files.quiet = writeWav(path.join(tmp.dir, '01 quiet tone.wav'), { channels: 1, rate: 48000, dbfs: -20 });
    files.loud = writeWav(path.join(tmp.dir, '02 loud, "tone".wav'), { channels: 2, rate: 44100, dbfs: -6 });
    files.broken = path.join(tmp.dir, '03 broken.wav');
    fs.writeFileSync(files.broken, 'this is not audio at all, only text pretending to be a WAV file\n'.repeat(40));
    files.gone = writeWav(path.join(tmp.dir, '04 gone.wav'), { seconds: 1 });
    files.added = writeWav(path.join(tmp.dir, '05 added.wav'), { channels: 2, rate: 48000, dbfs: -12 });
    service = await startService({ files: [files.quiet, files.loud, files.broken, files.gone] });
    // Removed after start: the page asks for a file that no longer exists.
    fs.rmSync(files.gone);
    browser = await launchBrowser();
    ({ page } = await openPage(browser, service, { acceptDownloads: true, beforeLoad: watchWork }));
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    tmp?.remove();
  });

  it('measures the opened files where they lie and shows what the browser can tell', async () => {
    const rows = await waitForBatch(page, 4);
    const [quiet, loud, broken, gone] = rows;
    assert.deepEqual(rows.map((r) => r.name), ['01 quiet tone.wav', '02 loud, "tone".wav', '03 broken.wav', '04 gone.wav']);

    assert.equal(quiet.state, 'done');
    near(quiet.lufs, -23.01, 'quiet LUFS');
    near(quiet.truePeak, -20, 'quiet true peak');
    assert.deepEqual([quiet.channels, quiet.rate], [1, 48000]);
    near(quiet.duration, 3, 'quiet duration', 0.001);
    near(quiet.gain, 9.01, 'quiet gain');
    near(quiet.predictedPeak, -10.99, 'quiet predicted peak');
    assert.equal(quiet.limited, false);
    // What /analyse adds: a steady tone has no loudness range, its loudest
    // windows read its integrated loudness, one short-term value a second.
    near(quiet.loudnessRange, 0, 'quiet loudness range');
    near(quiet.maxMomentary, -23.01, 'quiet max momentary');
    near(quiet.maxShortTerm, -23.01, 'quiet max short-term');
    assert.equal(quiet.shortTermValues, 3);
    near(quiet.plr, 3.01, 'quiet PLR');

    assert.equal(loud.state, 'done');
    near(loud.lufs, -6, 'loud LUFS');
    near(loud.truePeak, -6, 'loud true peak');
    assert.deepEqual([loud.channels, loud.rate], [2, 44100]);
    near(loud.gain, -8, 'loud gain');
    assert.equal(loud.channelTruePeaks.length, 2);
    loud.channelTruePeaks.forEach((peak, i) => near(peak, -6, `loud true peak of channel ${i + 1}`));

    assert.equal(broken.state, 'failed');
    // The measurement's own words, naming the file.
    assert.match(broken.error, /LUFS/);
    assert.ok(broken.error.includes(files.broken), broken.error);
    assert.equal(gone.state, 'failed');
    assert.equal(gone.error, 'File not found');
    // One measurement of each file where it lies, never more than two at a
    // time; none is loaded into the page or sent back.
    assert.deepEqual(work.asked, [files.quiet, files.loud, files.broken, files.gone].map((f) => ['/measure-local-file', f]));
    assert.ok(work.most <= 2, `${work.most} requests in flight at once`);

    // What the user sees in the rows
    const quietRow = page.locator('#rows tr', { hasText: '01 quiet tone.wav' });
    near(shownNumber(await quietRow.locator('td.c-lufs').textContent()), -23.0, 'shown LUFS', 0.051);
    near(shownNumber(await quietRow.locator('td.c-tp').textContent()), -20.0, 'shown true peak', 0.051);
    assert.match(await quietRow.locator('td.c-gain').textContent(), /^\+9\.0/);
    assert.equal(await quietRow.locator('td.c-rate').textContent(), '48');
    assert.equal(await quietRow.locator('td.c-dur').textContent(), '0:03');
    const brokenRow = page.locator('#rows tr', { hasText: '03 broken.wav' });
    assert.equal(await brokenRow.getAttribute('data-state'), 'failed');
    assert.ok((await brokenRow.textContent()).includes(broken.error));
    assert.ok(await brokenRow.getByRole('button', { name: 'Retry 03 broken.wav' }).isVisible());
    const goneRow = page.locator('#rows tr', { hasText: '04 gone.wav' });
    assert.ok((await goneRow.textContent()).includes('File not found'));
    // Every file can be played before or without its measurement, except one not found.
    assert.deepEqual(rows.map((r) => r.playable), [true, true, true, false]);
    assert.equal(await goneRow.getByRole('button', { name: 'Play 04 gone.wav' }).count(), 0);
    assert.equal(await brokenRow.getByRole('button', { name: 'Play 03 broken.wav' }).count(), 1);

    const summary = await page.locator('#summary').textContent();
    assert.match(summary, /Loudest\s*−6\.0 LUFS/);
    assert.match(summary, /Quietest\s*−23\.0 LUFS/);
    assert.match(summary, /Spread\s*17\.0 LU/);
    assert.match(summary, /Failed\s*2/);

    // The graph of the selected first file draws its three short-term values.
    assert.equal(await page.locator('#graph-file').textContent(), '01 quiet tone.wav');
    assert.equal((await page.locator('#graph path.series').getAttribute('d')).match(/[ML]/g).length, 3);
    assert.match(await page.locator('#graph-facts').textContent(), /Max short-term −23\.0 LUFS/);

    // The overview shows a loudness dot and a true-peak mark per measured file
    assert.equal(await page.locator('#chart circle.lufs').count(), 2);
    assert.equal(await page.locator('#chart line.tp').count(), 2);
    assert.equal(await page.locator('#chart line.target').count(), 1);
    assert.equal(await page.locator('#chart line.ceiling').count(), 1);
  });

  it('retries a failed file: measures it again as it is now on disk', async () => {
    const asked = work.asked.length;
    // The user fixes the broken file, then retries it.
    writeWav(files.broken, { channels: 1, dbfs: -10 });
    await page.getByRole('button', { name: 'Retry 03 broken.wav' }).click();
    await page.waitForFunction(() => window.tavrel.entries().find((r) => r.name === '03 broken.wav').state === 'done');
    const fixed = (await page.evaluate(() => window.tavrel.entries())).find((r) => r.name === '03 broken.wav');
    near(fixed.lufs, -13.01, 'fixed file LUFS');
    assert.equal(fixed.error, null);

    // A missing file stays missing: a new request, the same text, still retryable.
    await page.getByRole('button', { name: 'Retry 04 gone.wav' }).click();
    await page.waitForFunction(() => {
      const row = window.tavrel.entries().find((r) => r.name === '04 gone.wav');
      return row.state === 'failed';
    });
    assert.deepEqual(work.asked.slice(asked), [['/measure-local-file', files.broken], ['/measure-local-file', files.gone]]);
    assert.ok(await page.getByRole('button', { name: 'Retry 04 gone.wav' }).isVisible());
    // Measured now, the fixed file's row tells what its header holds anew.
    await page.waitForFunction(() => window.tavrel.entries().find((r) => r.name === '03 broken.wav').channels === 1);
    const read = (await page.evaluate(() => window.tavrel.entries())).find((r) => r.name === '03 broken.wav');
    assert.deepEqual([read.duration, read.channels, read.rate], [3, 1, 48000]);
  });

  it('sends a file added with the "Add files" button to be measured', async () => {
    const asked = work.asked.length;
    const chooser = page.waitForEvent('filechooser');
    await page.getByRole('button', { name: 'Add files…' }).click();
    await (await chooser).setFiles(files.added);
    const rows = await waitForBatch(page, 5);
    const added = rows.find((r) => r.name === '05 added.wav');
    assert.equal(added.state, 'done');
    near(added.lufs, -12, 'added LUFS');
    near(added.truePeak, -12, 'added true peak');
    assert.deepEqual([added.channels, added.rate], [2, 48000]);
    assert.equal(added.path, null);
    assert.deepEqual(work.asked.slice(asked), [['/analyse', null]]);
  });

  it('sorts by each column, by click and by keyboard, and says so to assistive technology', async () => {
    const shownOrder = () => page.locator('#rows tr td.c-name').allTextContents();
    const header = (key) => page.locator(`#head-row button[data-sort="${key}"]`);
    const ariaSort = (key) => header(key).locator('xpath=..').getAttribute('aria-sort');

    await header('lufs').click();
    assert.equal(await ariaSort('lufs'), 'ascending');
    assert.equal(await ariaSort('index'), 'none');
    // Unmeasured files stay last in either direction.
    assert.deepEqual(await shownOrder(), ['01 quiet tone.wav', '03 broken.wav', '05 added.wav', '02 loud, "tone".wav', '04 gone.wav']);
    await header('lufs').focus();
    await page.keyboard.press('Enter');
    assert.equal(await ariaSort('lufs'), 'descending');
    assert.deepEqual(await shownOrder(), ['02 loud, "tone".wav', '05 added.wav', '03 broken.wav', '01 quiet tone.wav', '04 gone.wav']);
    assert.deepEqual((await page.evaluate(() => window.tavrel.entries())).map((r) => r.name), await shownOrder());

    await header('gain').click();
    assert.deepEqual(await shownOrder(), ['02 loud, "tone".wav', '05 added.wav', '03 broken.wav', '01 quiet tone.wav', '04 gone.wav']);
    await header('rate').click();
    assert.equal((await shownOrder())[0], '02 loud, "tone".wav');
    await header('name').focus();
    await page.keyboard.press('Space');
    assert.equal(await ariaSort('name'), 'ascending');
    await page.keyboard.press('Space');
    assert.deepEqual(await shownOrder(), ['05 added.wav', '04 gone.wav', '03 broken.wav', '02 loud, "tone".wav', '01 quiet tone.wav']);
    await header('index').click();
    assert.deepEqual(await shownOrder(), ['01 quiet tone.wav', '02 loud, "tone".wav', '03 broken.wav', '04 gone.wav', '05 added.wav']);
  });

  it('lowers the gain at the ceiling and marks it', async () => {
    await page.fill('#target', '-5');
    await page.fill('#ceiling', '-3');
    const quiet = (await page.evaluate(() => window.tavrel.entries())).find((r) => r.name === '01 quiet tone.wav');
    // Wanted +18.01 dB, but a -20 dBTP peak allows only +17 under -3 dBTP.
    near(quiet.gain, 17, 'limited gain', 0.051);
    assert.equal(quiet.limited, true);
    near(quiet.predictedPeak, -3, 'predicted peak at the ceiling', 0.001);
    const row = page.locator('#rows tr', { hasText: '01 quiet tone.wav' });
    assert.ok((await row.locator('td.c-gain').textContent()).includes('limited'));
    assert.ok(await page.locator('#chart circle.lufs.limited').count() >= 1);
    assert.match(await page.locator('#summary').textContent(), /Limited by the ceiling\s*\d/);
    await page.selectOption('#preset', 'streaming');
    await page.fill('#ceiling', '-1');
    assert.equal(await row.locator('td.c-gain .badge').count(), 0);
  });

  it('exports the table as CSV', async () => {
    const download = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Export CSV' }).click();
    const file = await download;
    assert.match(file.suggestedFilename(), /\.csv$/);
    const text = fs.readFileSync(await file.path(), 'utf8').replace(/^\ufeff/, '');
    const lines = text.split('\r\n').filter(Boolean);
    assert.equal(lines[0], 'name,lufs,true_peak_dbtp,gain_db,predicted_peak_dbtp,gain_limited,target_lufs,ceiling_dbtp,status,' +
      'loudness_range_lu,max_momentary_lufs,max_short_term_lufs,plr_lu,channel_true_peaks_dbtp,true_peak_position_s,' +
      'delivery,delivery_as_is,delivery_normalised,true_peak_kind');
    assert.equal(lines.length, 6);
    const quiet = lines.find((l) => l.startsWith('01 quiet tone.wav,')).split(',');
    near(Number(quiet[1]), -23.01, 'CSV LUFS');
    near(Number(quiet[2]), -20, 'CSV true peak');
    near(Number(quiet[3]), 9.01, 'CSV gain');
    near(Number(quiet[4]), -10.99, 'CSV predicted peak');
    assert.deepEqual(quiet.slice(5, 9), ['no', '-14.00', '-1.00', 'measured']);
    near(Number(quiet[9]), 0, 'CSV loudness range');
    near(Number(quiet[10]), -23.01, 'CSV max momentary');
    near(Number(quiet[11]), -23.01, 'CSV max short-term');
    near(Number(quiet[12]), 3.01, 'CSV PLR');
    near(Number(quiet[13]), -20, 'CSV channel true peak');
    assert.deepEqual(quiet.slice(15), ['', '', '', 'oversampled'], 'no delivery chosen; the true peak found between the samples');
    // A name with a comma and quotes survives as one field.
    const loud = lines.find((l) => l.startsWith('"02 loud, ""tone"".wav",'));
    assert.ok(loud, 'the quoted name is one field');
    near(Number(loud.slice('"02 loud, ""tone"".wav",'.length).split(',')[0]), -6, 'CSV LUFS of the quoted name');
    assert.ok(lines.includes('04 gone.wav,,,,,,-14.00,-1.00,failed: File not found,,,,,,,,,,'));
  });

  it('looks right at the window size, at the minimum size and in dark mode', async () => {
    await page.locator('#rows tr', { hasText: '02 loud' }).click();
    await saveScreenshot(page, 'batch-950x850-light.png');
    await page.setViewportSize({ width: 700, height: 600 });
    await saveScreenshot(page, 'batch-700x600-light.png');
    // Nothing overflows sideways at the minimum size.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 700));
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.setViewportSize({ width: 1400, height: 900 });
    await saveScreenshot(page, 'batch-1400x900-dark.png');
    assert.deepEqual(page.errors, []);
  });
});

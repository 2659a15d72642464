// The delivery presets through the real service: for each, tones made to
// pass and to fail it by a known margin (too loud, too quiet, a true peak over
// the limit), marked as they are and as played normalised, with the reasons in
// the rows, under the graph and in the CSV; the preset sets the target and the
// ceiling, and "None" takes the marks away. A stereo tone whose highest channel
// is not its loudest is played normalised within the limit, and passes. A
// tone measured with too little memory to oversample has only its sample
// peak, marked in its row, and the true-peak limit cannot be told of it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  launchBrowser, openPage, shownNumber, startService, tempDir, waitForBatch, wavBytes,
} from './harness.mjs';

// [id, name, target, tolerance, true-peak limit, unit of the margins]
const PRESETS = [
  ['ebu-r128', 'EBU R128', -23, 0.5, -1, 'LU'],
  ['ebu-r128-live', 'EBU R128 live', -23, 1, -1, 'LU'],
  ['atsc-a85', 'ATSC A/85', -24, 2, -2, 'dB'],
  ['apple-podcasts', 'Apple Podcasts', -16, 1, -1, 'dB'],
  ['streaming-music', 'Streaming music', -14, 1, -1, 'LU'],
];

// A 997 Hz sine in mono reads 3.01 LU below its peak in dBFS.
const SINE_LU = 3.01;
const RATE = 48000;

// A 3 s mono tone at `lufs`; with `spike` (dBFS), one sample at 1 s (where
// the sine crosses zero) set to it: the true peak, at almost no loudness.
function tone(file, lufs, spike) {
  const bytes = wavBytes({ channels: 1, rate: RATE, seconds: 3, dbfs: lufs + SINE_LU });
  if (spike !== undefined) bytes.writeInt16LE(Math.round(32767 * 10 ** (spike / 20)), 44 + 2 * RATE);
  fs.writeFileSync(file, bytes);
  return file;
}

// A 3 s stereo tone at `lufs` (the two channels of a sine add 3.01 LU to
// either one's loudness) whose left channel holds a lone sample at `spike`
// dBFS, its largest sample, and whose right channel a pair of equal samples at
// `pair` dBFS, which overshoot by about 2 dB between them: the file's true
// peak is the left channel's, the highest true peak the right one's.
function unevenChannels(file, lufs, spike, pair) {
  const bytes = wavBytes({ channels: 2, rate: RATE, seconds: 3, dbfs: lufs });
  const sample = (dbfs) => Math.round(32767 * 10 ** (dbfs / 20));
  const at = (frame, channel) => 44 + 4 * frame + 2 * channel;
  bytes.writeInt16LE(sample(spike), at(RATE, 0));
  bytes.writeInt16LE(sample(pair), at(2 * RATE, 1));
  bytes.writeInt16LE(sample(pair), at(2 * RATE + 1, 1));
  fs.writeFileSync(file, bytes);
  return file;
}

const round2 = (x) => Math.round(x * 100) / 100;
const margin = (x) => (round2(x) < 0.05 ? round2(x).toFixed(2) : round2(x).toFixed(1));
const near = (actual, expected, tolerance, what) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual}, expected ${expected} ± ${tolerance}`);

describe('delivery presets', () => {
  let tmp;
  let service;
  let browser;
  let page;
  let rows;
  // Per preset, its four files: [kind, name]
  const files = new Map();
  // Under EBU R128: 0.8 LU too quiet, its right channel's true peak near -1.5 dBTP.
  const UNEVEN = 'uneven channels.wav';

  before(async () => {
    tmp = tempDir();
    const paths = [];
    for (const [id, , target, tolerance, limit] of PRESETS) {
      const made = [
        ['within', tone(path.join(tmp.dir, `${id} within.wav`), target - tolerance / 2)],
        ['loud', tone(path.join(tmp.dir, `${id} loud.wav`), target + tolerance + 1.4)],
        ['quiet', tone(path.join(tmp.dir, `${id} quiet.wav`), target - tolerance - 0.8)],
        ['peaky', tone(path.join(tmp.dir, `${id} peaky.wav`), target, limit + 0.6)],
      ];
      files.set(id, made.map(([kind, file]) => [kind, path.basename(file)]));
      paths.push(...made.map(([, file]) => file));
    }
    paths.push(unevenChannels(path.join(tmp.dir, UNEVEN), -23.8, -3, -3.6));
    service = await startService({ files: paths });
    browser = await launchBrowser();
    ({ page } = await openPage(browser, service));
    rows = await waitForBatch(page, paths.length);
    assert.ok(rows.every((r) => r.state === 'done'), 'every tone measured');
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    tmp?.remove();
  });

  it('marks each preset’s tones as they are and as played normalised, with the margin', async () => {
    const M = '\u2212';
    for (const [id, name, target, tolerance, limit, unit] of PRESETS) {
      await page.selectOption('#delivery', id);
      // The preset sets the target and the ceiling, and says what it asks.
      assert.deepEqual(await page.evaluate(() => window.tavrel.settings()),
        { target, ceiling: limit, preset: { '-23': 'ebu', '-24': 'atsc', '-16': 'podcast', '-14': 'streaming' }[target], normalised: true });
      assert.equal(Number(await page.inputValue('#ceiling')), limit);
      const rule = await page.locator('#delivery-rule').textContent();
      assert.ok(rule.startsWith(`${name}: integrated loudness ${M}${-target} `), rule);
      if (id === 'streaming-music') assert.match(rule, /±1 LU is Tavrel's choice/);

      const byName = new Map((await page.evaluate(() => window.tavrel.entries())).map((r) => [r.name, r]));
      for (const [kind, file] of files.get(id)) {
        const measured = byName.get(file);
        const row = page.locator('#rows tr', { hasText: file });
        const marks = async (cls) => {
          const td = row.locator(`td.${cls}`);
          const verdict = (await td.locator('.verdict').getAttribute('class')).replace('verdict ', '');
          return [verdict, await td.getAttribute('title')];
        };
        const asIs = await marks('c-check');
        const normalised = await marks('c-check-norm');
        const said = (what, text) => `${name}, ${what}: ${text}`;
        if (kind === 'within') {
          assert.deepEqual(asIs, ['pass', said('as it is', 'passes')], file);
          assert.deepEqual(normalised, ['pass', said('as played normalised', 'passes')], file);
        } else if (kind === 'loud') {
          near(measured.lufs, target + tolerance + 1.4, 0.05, `${file} loudness`);
          assert.deepEqual(asIs, ['fail', said('as it is', `fails: too loud by 1.4 ${unit}`)], file);
          assert.deepEqual(normalised, ['pass', said('as played normalised', 'passes')], file);
        } else if (kind === 'quiet') {
          near(measured.lufs, target - tolerance - 0.8, 0.05, `${file} loudness`);
          assert.deepEqual(asIs, ['fail', said('as it is', `fails: too quiet by 0.8 ${unit}`)], file);
          assert.deepEqual(normalised, ['pass', said('as played normalised', 'passes')], file);
        } else {
          near(measured.truePeak, limit + 0.6, 0.1, `${file} true peak`);
          near(measured.lufs, target, 0.05, `${file} loudness`);
          assert.deepEqual(asIs, ['fail', said('as it is', `fails: true peak over the limit by ${margin(measured.truePeak - limit)} dB`)], file);
          // Played normalised the ceiling (the limit) takes the excess off the loudness.
          const played = measured.lufs + (limit - measured.truePeak);
          if (played < target - tolerance) {
            assert.equal(id, 'ebu-r128', 'only the tightest tolerance is passed');
            assert.deepEqual(normalised, ['fail', said('as played normalised', `fails: too quiet by ${margin(target - tolerance - played)} ${unit}`)], file);
          } else {
            assert.deepEqual(normalised, ['pass', said('as played normalised', 'passes')], file);
          }
        }
      }
    }
    // Every peak was oversampled: no row is marked.
    assert.equal(await page.locator('#rows .peak-kind').count(), 0);
    assert.deepEqual(page.errors, []);
  });

  it('says the check under the graph of the selected file and in the summary', async () => {
    await page.selectOption('#delivery', 'ebu-r128');
    await page.locator('#rows tr', { hasText: 'ebu-r128 loud.wav' }).click();
    const facts = page.locator('#graph-facts');
    assert.deepEqual(await facts.locator('.check').allTextContents(), ['as is fails: too loud by 1.4 LU', 'normalised passes']);
    assert.deepEqual(await facts.locator('.check').evaluateAll((marks) => marks.map((m) => m.className)), ['fact check fail', 'fact check pass']);
    // The summary counts the marks of all twenty tones.
    const asIs = await page.locator('#rows td.c-check .verdict.pass').count();
    const normalised = await page.locator('#rows td.c-check-norm .verdict.pass').count();
    assert.ok(asIs > 0 && normalised > asIs, `${asIs} pass as they are, ${normalised} normalised`);
    assert.match(await page.locator('#summary').textContent(), new RegExp(`EBU R128 pass\\s*${asIs} as is, ${normalised} normalised`));
  });

  it('writes the check into the CSV, and takes the marks away with "None"', async () => {
    await page.selectOption('#delivery', 'atsc-a85');
    const lines = (await page.evaluate(() => window.tavrel.csv())).split('\r\n');
    const header = lines[0].split(',');
    const field = (line, column) => line.split(',')[header.indexOf(column)];
    const loud = lines.find((l) => l.startsWith('atsc-a85 loud.wav,'));
    assert.equal(field(loud, 'delivery'), 'ATSC A/85');
    assert.equal(field(loud, 'delivery_as_is'), 'fail: too loud by 1.4 dB');
    assert.equal(field(loud, 'delivery_normalised'), 'pass');
    assert.equal(field(loud, 'target_lufs'), '-24.00');
    assert.equal(field(loud, 'ceiling_dbtp'), '-2.00');
    const within = lines.find((l) => l.startsWith('atsc-a85 within.wav,'));
    assert.equal(field(within, 'delivery_as_is'), 'pass');
    // The last column says how the true peak was found.
    assert.equal(header[header.length - 1], 'true_peak_kind');
    assert.equal(field(within, 'true_peak_kind'), 'oversampled');

    await page.selectOption('#delivery', '');
    assert.equal(await page.locator('#rows td.c-check').count(), 0);
    assert.equal(await page.locator('#head-row [data-sort="checkAsIs"]').count(), 0);
    assert.equal(await page.locator('#delivery-rule').isHidden(), true);
    assert.doesNotMatch(await page.locator('#summary').textContent(), /pass/);
    const none = (await page.evaluate(() => window.tavrel.csv())).split('\r\n');
    assert.equal(field(none.find((l) => l.startsWith('atsc-a85 loud.wav,')), 'delivery'), '');
    // The target and ceiling the preset set stay.
    assert.deepEqual(await page.evaluate(() => [window.tavrel.settings().target, window.tavrel.settings().ceiling]), [-24, -2]);
    assert.deepEqual(page.errors, []);
  });

  it('plays a file whose highest channel is not its loudest at a gain that passes the delivery', async () => {
    await page.selectOption('#delivery', 'ebu-r128');
    const [target, limit] = [-23, -1];
    const file = (await page.evaluate(() => window.tavrel.entries())).find((r) => r.name === UNEVEN);
    const [left, right] = file.channelTruePeaks;
    assert.equal(file.truePeak, left, 'the file’s true peak is its loudest channel’s');
    assert.ok(right > left + 1, `right channel ${right} dBTP, left ${left} dBTP`);
    assert.equal(file.highestTruePeak, right);
    // Held down by the loudest channel alone, the right one would pass the limit as played.
    const byLoudest = Math.min(target - file.lufs, limit - file.truePeak);
    assert.ok(right + byLoudest > limit + 0.1, `${right} dBTP at ${byLoudest} dB`);
    assert.ok(target - file.lufs > limit - right + 0.1, 'the highest channel holds the gain down');

    // The gain stops where the right channel meets the ceiling, and the file passes.
    near(file.gain, limit - right, 1e-6, 'gain');
    assert.equal(file.limited, true);
    near(file.predictedPeak, limit, 1e-6, 'predicted peak');
    assert.deepEqual(file.delivery.asIs, { verdict: 'fail', problems: [`too quiet by ${margin(target - 0.5 - file.lufs)} LU`] });
    assert.deepEqual(file.delivery.normalised, { verdict: 'pass', problems: [] });

    // The row, the overview, the graph, the player and the CSV use that gain.
    const row = page.locator('#rows tr', { hasText: UNEVEN });
    near(shownNumber(await row.locator('td.c-tp').textContent()), right, 0.051, 'shown true peak');
    near(shownNumber(await row.locator('td.c-gain').textContent()), file.gain, 0.051, 'shown gain');
    near(shownNumber(await row.locator('td.c-pred').textContent()), limit, 0.051, 'shown new peak');
    assert.equal(await row.locator('td.c-check-norm .verdict').getAttribute('class'), 'verdict pass');
    const tip = await page.locator(`#chart g[data-id="${file.id}"] title`).textContent();
    assert.ok(tip.includes(`Gain +${file.gain.toFixed(1)} dB (limited)`), tip);
    await row.click();
    near(shownNumber(await page.locator('#graph-heard').textContent()), file.gain, 0.051, 'heard at');
    await row.getByRole('button', { name: `Play ${UNEVEN}` }).click();
    const factor = 10 ** (file.gain / 20);
    await page.waitForFunction((f) => {
      const p = window.tavrel.player();
      return !p.paused && Math.abs(p.wantedGain - f) < 1e-9 && Math.abs(p.gainValue - f) < 1e-3;
    }, factor, { timeout: 20000 });
    await page.getByRole('button', { name: 'Pause', exact: true }).click();
    const lines = (await page.evaluate(() => window.tavrel.csv())).split('\r\n');
    const header = lines[0].split(',');
    const line = lines.find((l) => l.startsWith(`${UNEVEN},`)).split(',');
    const field = (column) => line[header.indexOf(column)];
    assert.deepEqual([field('gain_db'), field('predicted_peak_dbtp'), field('gain_limited'), field('delivery_normalised')],
      [file.gain.toFixed(2), '-1.00', 'yes', 'pass']);
    assert.deepEqual(page.errors, []);
  });
});

describe('a true peak that is only the sample peak', () => {
  const FILE = 'sample peak.wav';
  const NOT_OVERSAMPLED = 'the true peak was not oversampled';
  let tmp;
  let service;
  let browser;
  let page;

  before(async () => {
    tmp = tempDir();
    // 3 s of mono decode to about 0.6 MB; oversampling them needs about 3 MB.
    service = await startService({ files: [tone(path.join(tmp.dir, FILE), -23)], env: { TAVREL_MEMORY_BUDGET: '1.5M' } });
    browser = await launchBrowser();
    ({ page } = await openPage(browser, service));
    const [row] = await waitForBatch(page, 1);
    assert.equal(row.state, 'done', row.error);
    assert.match(service.output(), /Oversampling error: needs /);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    tmp?.remove();
  });

  it('marks the peak in its row and cannot tell the delivery’s limit, in the row, under the graph and in the CSV', async () => {
    const [file] = await page.evaluate(() => window.tavrel.entries());
    assert.equal(file.truePeakKind, 'sample');
    near(file.lufs, -23, 0.05, 'loudness');
    await page.selectOption('#delivery', 'ebu-r128');
    const row = page.locator('#rows tr', { hasText: FILE });
    const reason = 'Sample peak: this file could not be oversampled (too little memory set aside for measuring, or no resampler), so its true peak may be higher.';
    const mark = row.locator('td.c-tp').getByRole('img', { name: reason });
    assert.equal(await mark.textContent(), '≈');
    assert.equal(await mark.getAttribute('title'), reason);
    near(shownNumber(await row.locator('td.c-tp').textContent()), file.highestTruePeak, 0.051, 'shown peak');

    // Its loudness is within the tolerance; its peak neither passes nor fails
    // the limit. With the dynamics columns, where marks are icons, its "?" shows.
    assert.ok(await page.locator('#files').evaluate((table) => table.classList.contains('dynamics')));
    for (const [cls, what] of [['c-check', 'as it is'], ['c-check-norm', 'as played normalised']]) {
      const td = row.locator(`td.${cls}`);
      assert.equal(await td.locator('.verdict').getAttribute('class'), 'verdict unknown', cls);
      assert.equal(await td.getAttribute('title'), `EBU R128, ${what}: cannot tell: ${NOT_OVERSAMPLED}`);
      assert.equal(await td.locator('.verdict .word').isVisible(), true, cls);
      assert.equal(await td.locator('.verdict .word').textContent(), '?');
    }
    await row.click();
    assert.deepEqual(await page.locator('#graph-facts .check').allTextContents(),
      [`as is cannot tell: ${NOT_OVERSAMPLED}`, `normalised cannot tell: ${NOT_OVERSAMPLED}`]);

    const lines = (await page.evaluate(() => window.tavrel.csv())).split('\r\n');
    const header = lines[0].split(',');
    const line = lines.find((l) => l.startsWith(`${FILE},`)).split(',');
    const field = (column) => line[header.indexOf(column)];
    assert.deepEqual([field('delivery_as_is'), field('delivery_normalised'), field('true_peak_kind')],
      [`unknown: ${NOT_OVERSAMPLED}`, `unknown: ${NOT_OVERSAMPLED}`, 'sample']);
    assert.deepEqual(page.errors, []);
  });
});

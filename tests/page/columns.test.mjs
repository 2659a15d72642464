// The dynamics columns (LRA, max short-term, PLR) through the real service,
// with a made-up loudness range and maximum in one file's measuring answer and
// none for a file too short to have them: shown by default where the window
// is wide, hidden where it is narrow, the switch beside the table that shows
// and hides them, and what that does to the rows, the sort and the page's
// width.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  changeAnalysis, launchBrowser, openPage, startService, tempDir, waitForBatch, writeWav,
} from './harness.mjs';

const MADE_UP = { loudness_range: 4.3, max_short_term: -21.87 };

// What the table shows: its head's columns, and per row its cells by class.
function readTable(page) {
  return page.evaluate(() => ({
    columns: [...document.querySelectorAll('#head-row button[data-sort]')].map((b) => b.dataset.sort),
    cols: document.querySelectorAll('#files col').length,
    switchOn: document.querySelector('#dynamics-columns').getAttribute('aria-checked') === 'true',
    rows: [...document.querySelectorAll('#rows tr')].map((tr) => ({
      name: tr.querySelector('td.c-name').textContent,
      cells: [...tr.children].reduce((n, td) => n + Number(td.getAttribute('colspan') || 1), 0),
      lra: tr.querySelector('td.c-lra')?.textContent ?? null,
      lraTitle: tr.querySelector('td.c-lra')?.getAttribute('title') ?? null,
      maxs: tr.querySelector('td.c-maxs')?.textContent ?? null,
      maxsTitle: tr.querySelector('td.c-maxs')?.getAttribute('title') ?? null,
      plr: tr.querySelector('td.c-plr')?.textContent ?? null,
      plrTitle: tr.querySelector('td.c-plr')?.getAttribute('title') ?? null,
    })),
    sort: document.querySelector('#head-row th[aria-sort="ascending"], #head-row th[aria-sort="descending"]')
      ?.querySelector('button').dataset.sort ?? null,
  }));
}

const DYNAMICS = ['lra', 'maxShortTerm', 'plr'];
const M = '\u2212';

describe('dynamics columns', () => {
  let tmp;
  let service;
  let browser;

  before(async () => {
    tmp = tempDir();
    const quiet = writeWav(path.join(tmp.dir, 'quiet.wav'), { channels: 1, seconds: 3, dbfs: -20 });
    const broken = path.join(tmp.dir, 'broken.wav');
    fs.writeFileSync(broken, 'not audio\n'.repeat(100));
    // Shorter than the 3 s window: the service gives no loudness range and no
    // maximum short-term loudness.
    const short = writeWav(path.join(tmp.dir, 'short.wav'), { channels: 1, seconds: 1, dbfs: -20 });
    service = await startService({ files: [quiet, broken, short] });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    tmp?.remove();
  });

  const open = async (viewport) => {
    const opened = await openPage(browser, service, {
      viewport,
      beforeLoad: (p) => changeAnalysis(p, (body) => (body.filename === 'quiet.wav' ? { ...body, ...MADE_UP } : body)),
    });
    await waitForBatch(opened.page, 3);
    return opened;
  };

  it('shows them by default at 950 px, and the switch hides and shows them', async () => {
    const { context, page } = await open({ width: 950, height: 850 });
    let table = await readTable(page);
    assert.equal(table.switchOn, true);
    assert.deepEqual(table.columns.filter((c) => DYNAMICS.includes(c)), DYNAMICS);
    assert.equal(table.cols, table.columns.length);
    const [quiet, broken, short] = table.rows;
    assert.deepEqual([quiet.lra, quiet.maxs, quiet.plr], ['4.3', `${M}21.9`, '3.0']);
    // -20.00 dBTP - -23.01 LUFS
    assert.equal(quiet.plrTitle, `${M}20.00 dBTP ${M} ${M}23.01 LUFS = 3.01 LU`);
    const notGiven = 'Not measured: the service gave no value';
    assert.deepEqual([short.lra, short.lraTitle, short.maxs, short.maxsTitle, short.plr], ['—', notGiven, '—', notGiven, '3.0']);
    // Every row spans every column, the failed one with its message.
    assert.deepEqual([quiet.cells, broken.cells, short.cells], Array(3).fill(table.columns.length));

    // Sorted by PLR, then hidden: the sort goes back to the order added.
    await page.locator('#head-row button[data-sort="plr"]').click();
    assert.equal((await readTable(page)).sort, 'plr');
    await page.getByRole('switch', { name: 'LRA, PLR' }).click();
    table = await readTable(page);
    assert.equal(table.switchOn, false);
    assert.deepEqual(table.columns.filter((c) => DYNAMICS.includes(c)), []);
    assert.equal(table.cols, table.columns.length);
    assert.equal(table.sort, 'index');
    assert.deepEqual(table.rows.map((r) => [r.lra, r.cells]), Array(3).fill([null, table.columns.length]));
    await page.waitForFunction(() => document.querySelector('#status').textContent === 'Hiding the LRA, max short-term and PLR columns.');

    await page.getByRole('switch', { name: 'LRA, PLR' }).click();
    table = await readTable(page);
    assert.equal(table.switchOn, true);
    assert.equal(table.rows[0].plr, '3.0');
    // The user's choice holds when the window narrows.
    await page.setViewportSize({ width: 700, height: 600 });
    assert.equal((await readTable(page)).switchOn, true);
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  it('hides them by default at 700 px; shown there, the table scrolls sideways in its box', async () => {
    const { context, page } = await open({ width: 700, height: 600 });
    let table = await readTable(page);
    assert.equal(table.switchOn, false);
    assert.deepEqual(table.columns.filter((c) => DYNAMICS.includes(c)), []);
    await page.getByRole('switch', { name: 'LRA, PLR' }).click();
    table = await readTable(page);
    assert.deepEqual(table.columns.filter((c) => DYNAMICS.includes(c)), DYNAMICS);
    const widths = await page.evaluate(() => {
      const wrap = document.querySelector('.tablewrap');
      return { page: document.documentElement.scrollWidth, wrap: wrap.clientWidth, table: wrap.scrollWidth,
        name: document.querySelector('#rows td.c-name').clientWidth };
    });
    assert.ok(widths.page <= 700, `the page stays 700 px wide: ${widths.page}`);
    assert.ok(widths.table > widths.wrap, `the table scrolls in its box: ${widths.table} > ${widths.wrap}`);
    assert.ok(widths.name >= 80, `names keep room: ${widths.name} px`);
    await context.close();

    // Without a choice they follow the window's width.
    const again = await open({ width: 700, height: 600 });
    assert.equal((await readTable(again.page)).switchOn, false);
    await again.page.setViewportSize({ width: 1000, height: 800 });
    await again.page.waitForFunction(() => document.querySelector('#head-row button[data-sort="lra"]'));
    assert.equal((await readTable(again.page)).switchOn, true);
    assert.deepEqual(again.page.errors, []);
    await again.context.close();
  });
});

// "Write tags…" in Chromium against a real service: the dialog names the
// files it will change, Cancel leaves them alone, Write tags writes the track
// tags (and with the Album switch one album gain into every track, a silent
// one included), each read back from the real file by ffprobe and compared
// with the dialog's rows; files from the browser are left out with a word on
// why; a Cancel while the service measures leaves the files as they were.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openPage, saveScreenshot, startService, tempDir, waitForBatch, writeWav } from './harness.mjs';

// A stereo FLAC of a 997 Hz sine made by FFmpeg: at 0 dB its peak is 1/8 of
// full scale, about -21 LUFS.
function writeFlac(file, { seconds = 5, volumeDb = 0 } = {}) {
  execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi',
    '-i', `sine=frequency=997:sample_rate=48000:duration=${seconds}`,
    '-af', `volume=${volumeDb}dB`, '-ac', '2', '-c:a', 'flac', file]);
  return file;
}

// The file's tags as ffprobe reads them (format and stream tags together),
// with upper-case names.
function tagsOf(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format_tags:stream_tags', '-of', 'json', file]);
  const json = JSON.parse(out);
  const tags = {};
  for (const holder of [json.format || {}, ...(json.streams || [])]) {
    for (const [name, value] of Object.entries(holder.tags || {})) tags[name.toUpperCase()] = value;
  }
  return tags;
}

const REPLAYGAIN = ['REPLAYGAIN_TRACK_GAIN', 'REPLAYGAIN_TRACK_PEAK', 'REPLAYGAIN_ALBUM_GAIN', 'REPLAYGAIN_ALBUM_PEAK'];
const held = (file) => REPLAYGAIN.filter((name) => name in tagsOf(file));

const ROW = /^written: track (\S+) dB, peak (\S+)(?: \(album (\S+) dB\))? — (.+)$/;
const tagText = (shown) => shown.replace('\u2212', '-');

async function rowsWhenDone(page, count) {
  await page.waitForFunction((n) => new RegExp(`of ${n} files? tagged`).test(document.querySelector('#tags-overall-text').textContent),
    count, { timeout: 120000 });
  return page.$$eval('#tags-results .export-status', (nodes) => nodes.map((n) => n.textContent));
}

const listed = (page) => page.$$eval('#tags-files li', (nodes) => nodes.map((n) => n.textContent));

describe('writing ReplayGain tags', () => {
  let tmp;
  let service;
  let browser;
  let page;
  let loud;
  let quiet;

  before(async () => {
    tmp = tempDir('tavrel-tags-');
    loud = writeFlac(path.join(tmp.dir, 'loud take.flac'));
    quiet = writeFlac(path.join(tmp.dir, 'quiet take.flac'), { volumeDb: -10 });
    service = await startService({ files: [loud, quiet] });
    browser = await launchBrowser();
    ({ page } = await openPage(browser, service));
    await waitForBatch(page, 2);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    tmp?.remove();
  });

  it('names the files first, and Cancel writes nothing', async () => {
    const bytes = [fs.readFileSync(loud), fs.readFileSync(quiet)];
    await page.click('#tags-open');
    assert.equal(await page.textContent('#tags-title'), 'Write ReplayGain tags into these files?');
    assert.deepEqual(await listed(page), ['loud take.flac', 'quiet take.flac']);
    assert.match(await page.textContent('#tags-summary'), /^Track tags for 2 files\.$/);
    // The selected file alone.
    await page.check('#tags-which-selected');
    assert.equal((await listed(page)).length, 1);
    await page.check('#tags-which-all');
    await saveScreenshot(page, 'tags-confirm.png');
    await page.click('#tags-cancel');
    assert.equal(await page.evaluate(() => document.querySelector('#tags-dialog').open), false);
    assert.ok(fs.readFileSync(loud).equals(bytes[0]));
    assert.ok(fs.readFileSync(quiet).equals(bytes[1]));
  });

  it('writes the track tags that the rows show', async () => {
    await page.click('#tags-open');
    await page.click('#tags-start');
    const rows = await rowsWhenDone(page, 2);
    assert.equal(await page.textContent('#tags-overall-text'), '2 of 2 files tagged.');
    const gains = {};
    for (const row of rows) {
      const written = ROW.exec(row);
      assert.ok(written, row);
      const [, gain, peak, album, name] = written;
      assert.equal(album, undefined, row);
      const tags = tagsOf(path.join(tmp.dir, name));
      assert.equal(tags.REPLAYGAIN_TRACK_GAIN, `${tagText(gain)} dB`, name);
      assert.equal(tags.REPLAYGAIN_TRACK_PEAK, peak, name);
      assert.equal(tags.REPLAYGAIN_ALBUM_GAIN, undefined, name);
      gains[name] = Number(tagText(gain));
    }
    // The quiet take lies 10 dB under the loud one and gets 10 dB more gain.
    assert.ok(Math.abs(gains['quiet take.flac'] - gains['loud take.flac'] - 10) < 0.05, JSON.stringify(gains));
    // The page's own measurement agrees with the tag: ReplayGain's reference is -18 LUFS.
    const [first] = await page.evaluate(() => window.tavrel.entries());
    assert.ok(Math.abs(gains[first.name] - (-18 - first.lufs)) < 0.011, `${gains[first.name]} for ${first.lufs} LUFS`);
    await page.click('#tags-cancel');
    assert.equal(await page.evaluate(() => document.querySelector('#tags-dialog').open), false);
  });

  it('with the Album switch, writes one album gain into every track', async () => {
    await page.click('#album');
    const album = await page.evaluate(() => window.tavrel.album());
    assert.equal(album.count, 2);
    await page.click('#tags-open');
    assert.match(await page.textContent('#tags-summary'), /album’s 2 tracks/);
    assert.equal(await page.isHidden('#tags-which'), true);
    await page.click('#tags-start');
    const rows = await rowsWhenDone(page, 2);
    const albumGains = new Set();
    for (const row of rows) {
      const written = ROW.exec(row);
      assert.ok(written && written[3], row);
      const tags = tagsOf(path.join(tmp.dir, written[4]));
      assert.equal(tags.REPLAYGAIN_ALBUM_GAIN, `${tagText(written[3])} dB`, row);
      assert.equal(tags.REPLAYGAIN_TRACK_GAIN, `${tagText(written[1])} dB`, row);
      albumGains.add(tags.REPLAYGAIN_ALBUM_GAIN);
      assert.equal(tags.REPLAYGAIN_ALBUM_PEAK, tagsOf(loud).REPLAYGAIN_ALBUM_PEAK);
    }
    assert.equal(albumGains.size, 1, [...albumGains].join(', '));
    // The service gates the tracks' blocks together as the page does.
    const gain = Number([...albumGains][0].replace(' dB', ''));
    assert.ok(Math.abs(gain - (-18 - album.lufs)) < 0.011, `${gain} dB for an album of ${album.lufs} LUFS`);
    await saveScreenshot(page, 'tags-album.png');
    await page.click('#tags-cancel');
    await page.click('#album');
  });

  it('leaves out files from the browser and says how to tag them', async () => {
    const upload = path.join(tmp.dir, 'from the browser.wav');
    writeWav(upload, { channels: 1, seconds: 2, dbfs: -20 });
    await page.setInputFiles('#file-input', upload);
    await waitForBatch(page, 3);
    await page.click('#tags-open');
    assert.deepEqual(await listed(page), ['loud take.flac', 'quiet take.flac']);
    assert.match(await page.textContent('#tags-browser-files'), /open them with Tavrel, or drop them on the Tavrel window/);
    await page.click('#tags-cancel');
    // As one album, its tags come from the tracks that can be tagged.
    await page.click('#album');
    await page.click('#tags-open');
    assert.deepEqual(await listed(page), ['loud take.flac', 'quiet take.flac']);
    assert.match(await page.textContent('#tags-browser-files'), /album tags are computed from the files that will be tagged/);
    await page.click('#tags-cancel');
    await page.click('#album');
  });

  it('gives a silent track of the album the album gain alone', async () => {
    const silent = writeFlac(path.join(tmp.dir, 'silence.flac'), { volumeDb: -200 });
    await page.evaluate((p) => window.tavrel.addLocalFiles([p]), silent);
    await waitForBatch(page, 4);
    await page.click('#album');
    await page.click('#tags-open');
    assert.deepEqual(await listed(page), ['loud take.flac', 'quiet take.flac', 'silence.flac']);
    await page.click('#tags-start');
    const rows = await rowsWhenDone(page, 3);
    const last = rows.pop();
    const written = /^written: album (\S+) dB only, the file is silent — silence\.flac$/.exec(last);
    assert.ok(written, last);
    assert.deepEqual(held(silent), ['REPLAYGAIN_ALBUM_GAIN', 'REPLAYGAIN_ALBUM_PEAK']);
    assert.equal(tagsOf(silent).REPLAYGAIN_ALBUM_GAIN, `${tagText(written[1])} dB`);
    // Silence adds nothing to the album's loudness.
    assert.equal(tagsOf(silent).REPLAYGAIN_ALBUM_GAIN, tagsOf(loud).REPLAYGAIN_ALBUM_GAIN);
    await page.click('#tags-cancel');
    await page.click('#album');
  });

  it('stops when cancelled while measuring and writes nothing', async () => {
    const long = tempDir('tavrel-tags-long-');
    try {
      // Ten minutes: the measuring takes long enough to be cancelled.
      const file = writeFlac(path.join(long.dir, 'long.flac'), { seconds: 600 });
      const files = [loud, quiet, file];
      const bytes = files.map((f) => fs.readFileSync(f));
      await page.evaluate((p) => window.tavrel.addLocalFiles([p]), file);
      await waitForBatch(page, 5);
      await page.click('#tags-open');
      await page.check('#tags-which-all');
      assert.deepEqual(await listed(page), ['loud take.flac', 'quiet take.flac', 'silence.flac', 'long.flac']);
      await page.click('#tags-start');
      await page.waitForSelector('#tags-run:not([hidden])');
      await page.click('#tags-cancel');
      await page.waitForFunction(() => /Cancelled/.test(document.querySelector('#tags-overall-text').textContent), null, { timeout: 60000 });
      assert.deepEqual(await page.$$eval('#tags-results li', (nodes) => nodes.length), 0);
      // A measurement of the same file ends after the abandoned one would
      // have ended and written its tags.
      const measured = await page.evaluate(async (p) => (await fetch(`/measure-local-file?path=${encodeURIComponent(p)}`)).status, file);
      assert.equal(measured, 200);
      files.forEach((f, i) => assert.ok(fs.readFileSync(f).equals(bytes[i]), `${f} was changed after the cancel`));
      assert.deepEqual(held(file), []);
      assert.equal(await page.textContent('#tags-cancel'), 'Close');
      await page.click('#tags-cancel');
      assert.deepEqual(page.errors, []);
    } finally {
      long.remove();
    }
  });
});

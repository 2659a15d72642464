// Files known by their paths (opened with the application, dropped on its
// window) are measured where they lie and played from the service's stream:
// no copy of a file comes into the page or goes back to the service. A file
// plays at once, before it is measured; the player, the loudness graph and
// the keys work on the stream as on any file; a file that cannot be played
// says why, and a file fixed and retried is measured and played anew.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  launchBrowser, openPage, startService, tempDir, waitForBatch, writeWav,
} from './harness.mjs';

const player = (page) => page.evaluate(() => window.tavrel.player());
const waitPlayer = (page, predicate, arg) =>
  page.waitForFunction(`(${predicate})(window.tavrel.player(), ${JSON.stringify(arg ?? null)})`, null, { timeout: 30000 });
const entry = async (page, name) => (await page.evaluate(() => window.tavrel.entries())).find((r) => r.name === name);
const near = (actual, expected, tolerance, what) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual}, expected ${expected} ± ${tolerance}`);

// The page's requests to the service: route, the file named, Range header,
// kind (fetch or media), and the status answered.
function watchRequests(page, requests) {
  page.on('request', (req) => {
    const url = new URL(req.url());
    requests.push({ req, route: url.pathname, file: url.searchParams.get('path'), range: req.headers().range ?? null, type: req.resourceType() });
  });
}

describe('files played and measured where they lie', () => {
  let tmp;
  let service;
  let browser;
  let page;
  const files = {};
  const requests = [];

  before(async () => {
    tmp = tempDir();
    // A 997 Hz sine at -20 dBFS in stereo reads -20 LUFS: +6 dB to -14 LUFS.
    files.long = writeWav(path.join(tmp.dir, 'long tone.wav'), { channels: 2, rate: 48000, seconds: 60, dbfs: -20 });
    files.next = writeWav(path.join(tmp.dir, 'next #1 & 50%.wav'), { channels: 1, rate: 44100, seconds: 4, dbfs: -12 });
    files.broken = path.join(tmp.dir, 'broken.wav');
    fs.writeFileSync(files.broken, 'not audio, only text\n'.repeat(20));
    files.later = writeWav(path.join(tmp.dir, 'later.wav'), { channels: 1, seconds: 2, dbfs: -20 });
    service = await startService({ files: [files.long, files.next, files.broken, files.later] });
    browser = await launchBrowser();
    ({ page } = await openPage(browser, service, { beforeLoad: (p) => watchRequests(p, requests) }));
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    tmp?.remove();
  });

  it('measures each file where it lies and reads only its header from the stream', async () => {
    await waitForBatch(page, 4);
    await page.waitForFunction(() => window.tavrel.entries().every((r) => r.name === 'broken.wav' || r.rate !== null));
    const [long, next, broken] = await page.evaluate(() => window.tavrel.entries());
    // [row, LUFS, length, channels, rate]
    for (const [row, lufs, duration, channels, rate] of [[long, -20, 60, 2, 48000], [next, -15.01, 4, 1, 44100]]) {
      assert.equal(row.state, 'done', row.name);
      near(row.lufs, lufs, 0.1, `${row.name} LUFS`);
      assert.deepEqual([row.duration, row.channels, row.rate], [duration, channels, rate], row.name);
      assert.equal(row.playable, true, row.name);
    }
    assert.equal(broken.state, 'failed');
    assert.ok(broken.error.includes(files.broken), broken.error);
    assert.equal(broken.playable, true, 'a file the service cannot measure may still play');
    assert.equal(await page.locator('#rows tr', { hasText: 'long tone.wav' }).locator('td.c-dur').textContent(), '1:00');

    // One measurement and one header read of each file; nothing else of them.
    const routes = new Set(requests.map((r) => r.route));
    for (const route of ['/load-local-file', '/upload', '/analyse']) assert.equal(routes.has(route), false, `${route} was asked`);
    const measured = requests.filter((r) => r.route === '/measure-local-file').map((r) => r.file);
    assert.deepEqual(measured, [files.long, files.next, files.broken, files.later]);
    const headerReads = requests.filter((r) => r.route === '/stream-local-file').map((r) => [r.file, r.range, r.type]);
    assert.deepEqual(headerReads.sort(), Object.values(files).map((f) => [f, 'bytes=0-65535', 'fetch']).sort());
    for (const r of requests.filter((x) => x.route === '/stream-local-file')) {
      const answer = await r.req.response();
      assert.equal(answer.status(), 206, r.file);
      assert.match(answer.headers()['content-range'], /^bytes 0-\d+\/\d+$/);
    }
  });

  it('plays a file from the stream: the playhead moves, a seek near the end plays from there, Normalised changes the gain', async () => {
    const long = await entry(page, 'long tone.wav');
    const next = await entry(page, 'next #1 & 50%.wav');
    const factor = 10 ** (long.gain / 20);
    near(long.gain, 6, 0.1, 'gain to the target');
    const before = requests.length;
    await page.locator('#rows tr', { hasText: 'long tone.wav' }).dblclick();
    await waitPlayer(page, (p, id) => p.currentId === id && !p.paused && p.currentTime > 0.5, long.id);
    const started = await player(page);
    assert.equal(started.src, `${service.url}/stream-local-file?path=${encodeURIComponent(files.long)}`);
    await waitPlayer(page, (p, f) => Math.abs(p.gainValue - f) < 1e-3, factor);
    // Level after the gain: a -20 dBFS sine at +6 dB peaks near -14 dBFS.
    await page.waitForFunction(() => Math.abs(Number(document.querySelector('#meter-readout').textContent
      .replace('\u2212', '-').replace(/[^0-9.\-]/g, '')) + 14) < 1);
    assert.equal(await page.locator('#time-total').textContent(), '1:00');

    // The playhead of the file's graph follows playback.
    const playheadX = () => page.locator('#graph line.playhead').getAttribute('x1').then(Number);
    const x0 = await playheadX();
    await waitPlayer(page, (p, t) => p.currentTime > t + 0.5, started.currentTime);
    assert.ok(await playheadX() > x0, 'the playhead moved');

    // A click near the end of the graph plays from there.
    const box = await page.locator('#graph rect.hit').boundingBox();
    await page.mouse.click(box.x + box.width * 0.95, box.y + box.height / 2);
    const seeked = await player(page);
    near(seeked.currentTime, 57, 0.5, 'time after the click');
    await waitPlayer(page, (p, t) => !p.paused && p.currentTime > t + 0.5, seeked.currentTime);
    assert.equal((await player(page)).loads, started.loads, 'the same source went on');

    // Normalised off and on moves only the gain.
    await page.locator('#rows tr', { hasText: 'long tone.wav' }).focus();
    await page.keyboard.press('n');
    await waitPlayer(page, (p) => Math.abs(p.gainValue - 1) < 1e-3);
    await page.keyboard.press('n');
    await waitPlayer(page, (p, f) => Math.abs(p.gainValue - f) < 1e-3, factor);
    // Space pauses, the arrow keys seek by five seconds, Space resumes.
    await page.keyboard.press('Space');
    await waitPlayer(page, (p) => p.paused);
    await page.keyboard.press('ArrowLeft');
    const paused = await player(page);
    await page.keyboard.press('ArrowRight');
    near((await player(page)).currentTime - paused.currentTime, 5, 0.05, 'seek +5 s');
    await page.keyboard.press('Space');
    const sameSource = (await player(page)).loads;
    assert.equal(sameSource, started.loads);

    // At its end the next file, also streamed, plays at its own gain.
    await waitPlayer(page, (p, id) => p.currentId === id && !p.paused && p.currentTime > 0.2, next.id);
    await waitPlayer(page, (p, f) => Math.abs(p.gainValue - f) < 1e-3, 10 ** (next.gain / 20));
    assert.equal((await player(page)).src, `${service.url}/stream-local-file?path=${encodeURIComponent(files.next)}`);
    assert.equal(await page.locator('#time-total').textContent(), '0:04');
    await page.getByRole('button', { name: 'Pause', exact: true }).click();
    await waitPlayer(page, (p) => p.paused);

    // The player read the files from the stream in byte ranges, and nothing else.
    const played = requests.slice(before).filter((r) => r.type === 'media');
    assert.ok(played.length >= 2, `${played.length} media requests`);
    for (const r of played) {
      assert.equal(r.route, '/stream-local-file');
      assert.match(r.range ?? '', /^bytes=\d+-\d*$/, `the player's request for ${r.file}`);
    }
    assert.deepEqual(new Set(played.map((r) => r.file)), new Set([files.long, files.next]));
    assert.deepEqual(requests.slice(before).filter((r) => r.type !== 'media').map((r) => r.route), []);
    assert.deepEqual(page.errors, []);
  });

  it('says why a file cannot be played, and measures and plays a fixed file anew after a retry', async () => {
    const sub = page.locator('#np-sub');
    await page.getByRole('button', { name: 'Play broken.wav' }).click();
    await page.waitForFunction(() => document.querySelector('#np-sub').textContent.startsWith('This file cannot be played'));
    assert.equal(await sub.textContent(), 'This file cannot be played here: its format is not supported by the player.');
    const failedLoads = (await player(page)).loads;

    // The user fixes the file and retries it while it is in the player.
    writeWav(files.broken, { channels: 2, rate: 48000, seconds: 5, dbfs: -12 });
    await page.getByRole('button', { name: 'Retry broken.wav' }).click();
    await page.waitForFunction(() => window.tavrel.entries().find((r) => r.name === 'broken.wav').state === 'done');
    const fixed = await entry(page, 'broken.wav');
    near(fixed.lufs, -12, 0.1, 'fixed file LUFS');
    assert.equal((await player(page)).loads, failedLoads + 1, 'the player read the file again');
    await page.getByRole('button', { name: 'Play', exact: true }).click();
    await waitPlayer(page, (p, id) => p.currentId === id && !p.paused && p.currentTime > 0.2, fixed.id);
    await page.waitForFunction(() => document.querySelector('#time-total').textContent === '0:05');
    await page.waitForFunction(() => window.tavrel.entries().find((r) => r.name === 'broken.wav').duration === 5);
    await page.getByRole('button', { name: 'Pause', exact: true }).click();

    // A file gone since it was measured: the service's answer says why it cannot play.
    fs.rmSync(files.later);
    await page.getByRole('button', { name: 'Play later.wav' }).click();
    await page.waitForFunction(() => document.querySelector('#np-sub').textContent.startsWith('This file cannot be played'));
    assert.equal(await sub.textContent(), 'This file cannot be played here: File not found.');
    // Announced on the next frame, so that a repeat is read out too.
    await page.waitForFunction(() => document.querySelector('#status').textContent === 'later.wav cannot be played here.');
    assert.deepEqual(page.errors, []);
  });

  it('plays a file at once, while it is still being measured', async () => {
    // The service's measurements are held back until the file plays.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const { context, page: fresh } = await openPage(browser, service, {
      beforeLoad: (p) => p.route((url) => url.pathname === '/measure-local-file', async (route) => { await held; await route.continue(); }),
    });
    try {
      const row = fresh.locator('#rows tr', { hasText: 'long tone.wav' });
      await row.getByRole('button', { name: 'Play long tone.wav' }).click();
      await waitPlayer(fresh, (p) => !p.paused && p.currentTime > 0.3);
      assert.equal(await row.getAttribute('data-state'), 'measuring');
      assert.equal(await fresh.locator('#np-sub').textContent(), 'Not measured yet: playing as it is');
      assert.equal((await player(fresh)).gainValue, 1);
      assert.equal(await fresh.locator('#time-total').textContent(), '1:00');

      release();
      await fresh.waitForFunction(() => window.tavrel.entries().find((r) => r.name === 'long tone.wav').state === 'done');
      const long = await entry(fresh, 'long tone.wav');
      // Measured, it goes on at its gain from where it was.
      await waitPlayer(fresh, (p, f) => !p.paused && Math.abs(p.gainValue - f) < 1e-3, 10 ** (long.gain / 20));
      assert.equal((await player(fresh)).loads, 1);
      assert.deepEqual(fresh.errors, []);
    } finally {
      release();
      await context.close();
    }
  });
});

// The loudness graph of the selected file, through the real service with
// made-up series and true-peak positions in its measuring answers: the line
// where its values say, moved by the gain while normalised, the true peak
// marked, a playhead that follows playback, and a click that seeks (or starts
// the selected file there). With the service's own answers, a true peak near
// the start is a true peak, and one between the last sample and the first is
// the wrap-around peak.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import fs from 'node:fs';
import {
  changeAnalysis, launchBrowser, openPage, startService, tempDir, waitForBatch, wavBytes, writeWav,
} from './harness.mjs';

// Made-up answers, by the first letter of the file's name (the service's
// answer names the file as it stored it): value i is the loudness of the 3 s
// window ending at i + 1 s. Other files keep the service's answer.
const SERIES = {
  a: Array.from({ length: 20 }, (_, i) => (i === 5 ? null : Math.round((-23 + 6 * Math.sin(i / 3)) * 100) / 100)),
  b: Array.from({ length: 10 }, (_, i) => -30 + i),
};
const PEAK_AT = { a: 13.25, b: 9.998 };

// A 997 Hz tone at -20 dBFS whose last and first samples are equal at -3
// dBFS: taken as repeating, the pair overshoots by about 2 dB between them,
// the highest true peak of the file.
function wrapping(file) {
  const bytes = wavBytes({ channels: 1, seconds: 3, dbfs: -20 });
  const sample = Math.round(32767 * 10 ** (-3 / 20));
  bytes.writeInt16LE(sample, 44);
  bytes.writeInt16LE(sample, bytes.length - 2);
  fs.writeFileSync(file, bytes);
  return file;
}

// What the graph draws, read from its elements (SVG units are CSS pixels).
function readGraph(page) {
  return page.evaluate(() => {
    const box = document.querySelector('#graph');
    const num = (t) => Number(t.replace('\u2212', '-'));
    const hit = box.querySelector('rect.hit');
    const plot = hit && ['x', 'y', 'width', 'height'].map((a) => Number(hit.getAttribute(a)));
    const gridLines = [...box.querySelectorAll('line.grid:not(.time)')].map((l) => Number(l.getAttribute('y1')));
    const gridLabels = [...box.querySelectorAll('text[text-anchor="end"]')].map((t) => num(t.textContent));
    const series = box.querySelector('path.series');
    const points = series ? (series.getAttribute('d').match(/[ML][^ML]+/g) || []).map((s) => {
      const [x, y] = s.slice(1).split(' ').map(Number);
      return { move: s[0] === 'M', x, y };
    }) : [];
    const playhead = box.querySelector('line.playhead');
    const peak = box.querySelector('g.peak');
    return {
      plot: plot && { left: plot[0], top: plot[1], width: plot[2], height: plot[3] },
      grid: gridLines.map((y, i) => ({ y, value: gridLabels[i] })),
      points,
      target: Number(box.querySelector('line.target')?.getAttribute('y1')),
      integrated: Number(box.querySelector('line.integrated')?.getAttribute('y1')),
      playhead: playhead && { x: Number(playhead.getAttribute('x1')), hidden: playhead.classList.contains('hidden') },
      peak: peak && { x: Number(peak.querySelector('line').getAttribute('x1')), wrap: peak.classList.contains('wrap'), label: peak.querySelector('text').textContent },
      message: box.querySelector('text.empty')?.textContent ?? null,
      file: document.querySelector('#graph-file').textContent,
    };
  });
}

// The loudness at y, from two of the graph's own grid lines and their labels.
function levelAt(graph, y) {
  const [a, b] = [graph.grid[0], graph.grid[graph.grid.length - 1]];
  return a.value + (y - a.y) * (b.value - a.value) / (b.y - a.y);
}
const timeAt = (graph, x, duration) => (x - graph.plot.left) / graph.plot.width * duration;

const player = (page) => page.evaluate(() => window.tavrel.player());
const near = (actual, expected, tolerance, what) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual}, expected ${expected} ± ${tolerance}`);

describe('loudness graph', () => {
  let tmp;
  let service;
  let browser;
  let page;
  let rows;

  before(async () => {
    tmp = tempDir();
    const files = [
      writeWav(path.join(tmp.dir, 'a twenty.wav'), { channels: 1, seconds: 20, dbfs: -20 }),
      writeWav(path.join(tmp.dir, 'b ten.wav'), { channels: 1, seconds: 10, dbfs: -12 }),
      // A steady 1 kHz sine: its true peak lies at 0.25 ms, its first crest.
      writeWav(path.join(tmp.dir, 'c sine.wav'), { channels: 1, seconds: 3, dbfs: -20, freq: 1000 }),
      wrapping(path.join(tmp.dir, 'd wraps.wav')),
    ];
    service = await startService({ files });
    browser = await launchBrowser();
    ({ page } = await openPage(browser, service, {
      beforeLoad: (p) => changeAnalysis(p, (body) => (SERIES[body.filename[0]] ? {
        ...body, short_term: { step: 1, values: SERIES[body.filename[0]] }, true_peak_position: PEAK_AT[body.filename[0]],
      } : body)),
    }));
    rows = await waitForBatch(page, 4);
    assert.ok(rows.every((r) => r.state === 'done'));
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
    tmp?.remove();
  });

  it('draws the selected file’s series where its values and times say, moved by the gain while normalised', async () => {
    const [a] = rows;
    assert.equal(a.shortTermValues, 20);
    await page.locator('#rows tr', { hasText: 'a twenty.wav' }).click();
    // [normalised, shift]: the gain to -14 LUFS is +9.01 dB.
    for (const [normalised, shift] of [[true, a.gain], [false, 0]]) {
      if ((await player(page)).normalised !== normalised) await page.getByRole('switch', { name: 'Normalised' }).click();
      const graph = await readGraph(page);
      assert.equal(graph.file, 'a twenty.wav');
      const known = SERIES.a.map((v, i) => ({ time: i + 1, value: v })).filter((p) => p.value !== null);
      assert.equal(graph.points.length, known.length);
      // The gap at 6 s breaks the line: a new segment starts at 7 s.
      assert.deepEqual(graph.points.map((p, i) => (p.move ? i : null)).filter((i) => i !== null), [0, 5]);
      graph.points.forEach((p, i) => {
        near(timeAt(graph, p.x, 20), known[i].time, 0.01, `time of point ${i}`);
        near(levelAt(graph, p.y), known[i].value + shift, 0.02, `level of point ${i} (normalised ${normalised})`);
      });
      near(levelAt(graph, graph.target), -14, 0.02, 'target line');
      near(levelAt(graph, graph.integrated), a.lufs + shift, 0.02, 'integrated line');
      // The true peak at 13.25 s, at its level as heard.
      near(timeAt(graph, graph.peak.x, 20), 13.25, 0.01, 'true peak position');
      assert.equal(graph.peak.wrap, false);
      assert.equal(graph.peak.label, `True peak ${(-20 + shift).toFixed(1).replace('-', '\u2212')}`);
    }
    assert.equal(await page.locator('#graph-facts .fact', { hasText: 'True peak' }).textContent(), 'True peak \u221220.0 dBTP at 0:13.250');
    await page.getByRole('switch', { name: 'Normalised' }).click();
    assert.equal((await player(page)).normalised, true);
  });

  it('labels the true peak a wrap-around peak where the service says it wraps, not for lying near an end', async () => {
    // The graph's label gives the peak as heard (normalised), the line under it as measured.
    const shown = (x) => x.toFixed(1).replace('-', '\u2212');
    const label = async () => {
      const tip = await page.locator('#graph g.peak title').textContent();
      return { ...(await readGraph(page)).peak, tip, description: await page.locator('#graph').getAttribute('aria-label'),
        fact: await page.locator('#graph-facts .fact', { hasText: 'True peak' }).textContent() };
    };
    const byName = new Map(rows.map((r) => [r.name, r]));

    // The sine's true peak lies within the first 3 ms, between two of its samples.
    const sine = byName.get('c sine.wav');
    assert.ok(sine.truePeakPosition < 0.003, String(sine.truePeakPosition));
    assert.equal(sine.truePeakWraps, false);
    const at = `0:00.00${Math.round(sine.truePeakPosition * 1000)}`;
    await page.locator('#rows tr', { hasText: 'c sine.wav' }).click();
    const plain = await label();
    assert.equal(plain.wrap, false);
    assert.equal(plain.label, `True peak ${shown(sine.highestTruePeak + sine.gain)}`);
    assert.equal(plain.tip, `${plain.label} dBTP at ${at}`);
    assert.ok(plain.description.endsWith(`; true peak at ${at}.`), plain.description);
    assert.equal(plain.fact, `True peak ${shown(sine.highestTruePeak)} dBTP at ${at}`);

    const wraps = byName.get('d wraps.wav');
    assert.equal(wraps.truePeakWraps, true);
    // Past the last sample, less than a sample before the end.
    assert.ok(wraps.truePeakPosition > 3 - 1 / 48000 && wraps.truePeakPosition <= 3, String(wraps.truePeakPosition));
    await page.locator('#rows tr', { hasText: 'd wraps.wav' }).click();
    const wrap = await label();
    assert.equal(wrap.wrap, true);
    assert.equal(wrap.label, `Wrap-around true peak ${shown(wraps.highestTruePeak + wraps.gain)}`);
    assert.equal(wrap.tip, `${wrap.label} dBTP at 0:03.000: between the file’s last sample and its first, where its end meets its start`);
    assert.match(wrap.description, /; a wrap-around true peak at 0:03\.000\.$/);
    assert.equal(wrap.fact, `True peak ${shown(wraps.highestTruePeak)} dBTP at 0:03.000 (wrap-around)`);
    near(timeAt(await readGraph(page), wrap.x, 3), 3, 0.01, 'wrap-around peak drawn at the end');
    assert.deepEqual(page.errors, []);
  });

  it('moves its playhead with playback and seeks where it is clicked', async () => {
    const [a, b] = rows;
    await page.locator('#rows tr', { hasText: 'a twenty.wav' }).dblclick();
    await page.waitForFunction((id) => {
      const p = window.tavrel.player();
      return p.currentId === id && !p.paused && p.currentTime > 0.5;
    }, a.id);
    // The playhead stands where the player is, and moves on with it.
    const at = async () => {
      const [graph, p] = await Promise.all([readGraph(page), player(page)]);
      return { graph, time: p.currentTime, paused: p.paused };
    };
    const first = await at();
    assert.equal(first.graph.playhead.hidden, false);
    near(timeAt(first.graph, first.graph.playhead.x, 20), first.time, 0.3, 'playhead during playback');
    await page.waitForFunction((t) => window.tavrel.player().currentTime > t + 0.5, first.time);
    const later = await at();
    assert.ok(later.graph.playhead.x > first.graph.playhead.x, `playhead moved: ${first.graph.playhead.x} -> ${later.graph.playhead.x}`);

    // A click at three quarters of the plot seeks to 15 s; playback goes on.
    const box = await page.locator('#graph rect.hit').boundingBox();
    await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
    const seeked = await at();
    near(seeked.time, 15, 0.2, 'time after the click');
    assert.equal(seeked.paused, false);
    near(timeAt(seeked.graph, seeked.graph.playhead.x, 20), seeked.time, 0.3, 'playhead after the click');
    assert.equal((await player(page)).loads, 1, 'the same file went on');

    // Paused, a click moves the position and the playhead, and playback stays paused.
    await page.getByRole('button', { name: 'Pause', exact: true }).click();
    await page.waitForFunction(() => window.tavrel.player().paused);
    await page.mouse.click(box.x + box.width * 0.25, box.y + box.height / 2);
    const paused = await at();
    near(paused.time, 5, 0.2, 'time after a click while paused');
    assert.equal(paused.paused, true);
    near(timeAt(paused.graph, paused.graph.playhead.x, 20), 5, 0.2, 'playhead while paused');

    // Another file's graph: the playhead is not shown, and a click plays that file from there.
    await page.locator('#rows tr', { hasText: 'b ten.wav' }).click();
    assert.equal((await readGraph(page)).playhead.hidden, true);
    await page.mouse.click(box.x + box.width * 0.5, box.y + box.height / 2);
    await page.waitForFunction((id) => {
      const p = window.tavrel.player();
      return p.currentId === id && !p.paused && p.currentTime > 0;
    }, b.id);
    const other = await player(page);
    assert.ok(other.currentTime >= 4.8 && other.currentTime < 9, `b plays from the middle: ${other.currentTime}`);
    assert.equal((await readGraph(page)).playhead.hidden, false);
    // A click outside the plot seeks nothing.
    const before = (await player(page)).currentTime;
    await page.mouse.click(box.x - 20, box.y + box.height / 2);
    assert.ok(Math.abs((await player(page)).currentTime - before) < 1, 'a click on the level labels does not seek');
    await page.getByRole('button', { name: 'Pause', exact: true }).click();
    assert.deepEqual(page.errors, []);
  });

  it('says what it cannot draw', async () => {
    // Nothing selected is never the case with files; a file not measured says so.
    await page.evaluate(() => window.tavrelAddLocalFiles(['/nowhere/missing.wav']));
    await waitForBatch(page, 5);
    await page.locator('#rows tr', { hasText: 'missing.wav' }).click();
    const graph = await readGraph(page);
    assert.equal(graph.message, 'Not measured');
    assert.equal(graph.points.length, 0);
    assert.equal(await page.locator('#graph-facts').isHidden(), true);
  });
});

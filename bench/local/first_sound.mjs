// Time from pressing Play to the first sound, on the page's own clock, for
// a file opened in tavrel-serve: five fresh Chromium browsers, each pressing
// Play as soon as the row is listed.
//
//   node bench/local/first_sound.mjs FILE [hold|measure] [DELAY_MS]
//
// "hold" keeps the page's measuring request from reaching the service, to
// see what measuring at the same time costs; DELAY_MS waits after the row
// appears before pressing. Prints [ms from opening to sound, ms from press
// to sound] per run.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
const tokenFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-token-')), 'token');
const [file, hold, delay] = [process.argv[2], process.argv[3] === 'hold', Number(process.argv[4] || 0)];
const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const program = path.join(path.resolve(repo, process.env.TAVREL_BUILD || 'build'), 'tavrel-serve');
const child = spawn(program, ['--token-file', tokenFile, file], { stdio: ['ignore', 'pipe', 'ignore'] });
const url = await new Promise((r) => child.stdout.on('data', (d) => { const m = /Serving on (\S+)/.exec(String(d)); if (m) r(m[1]); }));
const results = [];
for (let run = 0; run < 5; run++) {
  const browser = await chromium.launch({ executablePath: process.env.TAVREL_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required'] });
  const context = await browser.newContext();
  await context.addCookies([{ name: 'tavrel_session', value: fs.readFileSync(tokenFile, 'utf8').trim(), domain: '127.0.0.1', path: '/' }]);
  const page = await context.newPage();
  if (hold) await page.route(/measure-local-file/, () => {});
  const t0 = Date.now();
  await page.goto(url + '/');
  await page.waitForFunction(() => window.tavrel.entries().length === 1);
  await page.waitForTimeout(delay);
  await page.evaluate(() => {
    const a = document.querySelector('#audio');
    document.addEventListener('click', () => { if (window.pressed === undefined) window.pressed = performance.now(); }, true);
    window.sound = new Promise((r) => { const i = setInterval(() => { if (!a.paused && a.currentTime > 0) { clearInterval(i); r(performance.now()); } }, 5); });
  });
  await page.click('#play');
  const { sound, pressed } = await page.evaluate(async () => ({ sound: await window.sound, pressed: window.pressed }));
  results.push([(Date.now() - t0), Math.round(sound - pressed)]);
  await context.close();
  await browser.close();
}
console.log(file.split('/').pop(), hold ? 'held' : 'measuring', 'delay', delay, JSON.stringify(results));
child.kill();
fs.rmSync(path.dirname(tokenFile), { recursive: true, force: true });

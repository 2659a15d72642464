// Large local files in the page: an opened file measured and played where it
// lies, against the road through /load-local-file and /upload that the page
// took before, run side by side on the same files.
//
//   node bench/local/run.mjs [--old-commit C] [--large F] [--medium F] [--hold-measuring]
//
// For each road and file it starts tavrel-serve with the file opened, opens
// the page in Debian's Chromium (through playwright-core), presses Play as
// soon as the row can play, and reports:
//   - time from opening the page, and from the first press of Play, to the
//     first sound (the media element playing and its clock past 0, asked
//     every 5 ms), and to the measured values in the row;
//   - the values, against tavrel-measure --json on the same file;
//   - a seek to the last minute, and whether playback goes on from there;
//   - the peak resident memory of the service and of Chromium's renderer
//     and browser processes, sampled every 50 ms.
//
// The old road is the page as it was at --old-commit (default: the last
// commit before the page measured local files in place), assembled from
// git into a folder beside a copy of the same tavrel-serve, so that only
// the page differs. Files: bench/data/master-62min.wav (1 GB, 48 kHz,
// 24-bit stereo) and bench/data/master-23min.wav (400 MB), made with FFmpeg
// when missing. Results go to bench/results/local-<time>.json as well.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const build = path.resolve(repo, process.env.TAVREL_BUILD || 'build');
const dataDir = path.join(repo, 'bench', 'data');
const resultsDir = path.join(repo, 'bench', 'results');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
}

// Pink noise whose level swells and falls, two independent channels.
function makeMaster(file, seconds) {
  if (fs.existsSync(file)) return file;
  fs.mkdirSync(path.dirname(file), { recursive: true });
  console.log(`making ${file} (${seconds} s)`);
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y',
    '-f', 'lavfi', '-i', `anoisesrc=d=${seconds}:c=pink:a=0.3:r=48000:seed=7`,
    '-f', 'lavfi', '-i', `anoisesrc=d=${seconds}:c=pink:a=0.3:r=48000:seed=8`,
    '-filter_complex', "[0][1]amerge=inputs=2,volume='0.4+0.35*sin(t/9)':eval=frame",
    '-c:a', 'pcm_s24le', file + '.part.wav']);
  fs.renameSync(file + '.part.wav', file);
  return file;
}

// The page of `commit`, assembled beside a copy of tavrel-serve.
function oldService(commit) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-old-page-'));
  const pageDir = path.join(dir, 'page');
  fs.mkdirSync(pageDir);
  fs.mkdirSync(path.join(dir, 'packaging'));
  // The page's sources and the icon it carries inline.
  const files = execFileSync('git', ['-C', repo, 'ls-tree', '--name-only', commit, 'page/'], { encoding: 'utf8' })
    .split('\n').filter(Boolean).concat(['packaging/tavrel.svg']);
  for (const f of files) {
    fs.writeFileSync(path.join(dir, f), execFileSync('git', ['-C', repo, 'show', `${commit}:${f}`]));
  }
  fs.mkdirSync(path.join(dir, 'templates'));
  execFileSync('cmake', [`-DSOURCE=${path.join(pageDir, 'index.html')}`,
    `-DOUTPUT=${path.join(dir, 'templates', 'index.html')}`, '-P', path.join(pageDir, 'assemble.cmake')]);
  fs.copyFileSync(path.join(build, 'tavrel-serve'), path.join(dir, 'tavrel-serve'));
  fs.chmodSync(path.join(dir, 'tavrel-serve'), 0o755);
  return { program: path.join(dir, 'tavrel-serve'), remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

function startService(program, file) {
  return new Promise((resolve, reject) => {
    const tokenFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tavrel-token-')), 'token');
    const child = spawn(program, ['--token-file', tokenFile, file], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    const onData = (chunk) => {
      output += chunk;
      const match = /Serving on (http:\/\/127\.0\.0\.1:(\d+))/.exec(output);
      if (match) {
        child.stdout.off('data', onData);
        resolve({ url: match[1], pid: child.pid, token: fs.readFileSync(tokenFile, 'utf8').trim(),
          output: () => output,
          stop: () => new Promise((done) => { child.once('exit', done); child.kill('SIGTERM'); }) });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.once('exit', (code) => reject(new Error(`tavrel-serve ended (${code}): ${output}`)));
  });
}

function status(pid) {
  try { return fs.readFileSync(`/proc/${pid}/status`, 'utf8'); } catch (_) { return ''; }
}
function kb(text, field) {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text);
  return m ? Number(m[1]) * 1024 : 0;
}

// Every Chromium process below `root`, with its kind (its --type, or
// "browser" for the main one).
function processTree(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const m = /^PPid:\s+(\d+)/m.exec(status(name));
    if (!m) continue;
    const parent = Number(m[1]);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(name));
  }
  const found = [];
  const walk = (pid) => {
    let cmdline = '';
    try { cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch (_) { return; }
    const type = /--type=([a-z-]+)/.exec(cmdline);
    if (/chrom/.test(cmdline.split('\0')[0])) found.push({ pid, kind: type ? type[1] : 'browser' });
    for (const c of children.get(pid) || []) walk(c);
  };
  walk(root);
  return found;
}

// Samples resident memory every 50 ms: the service's, and the largest of
// Chromium's renderer, browser and other processes.
function memorySampler(servicePid, ownPid) {
  const peak = { service: 0, renderer: 0, browser: 0, other: 0 };
  const timer = setInterval(() => {
    peak.service = Math.max(peak.service, kb(status(servicePid), 'VmRSS'));
    const sums = { renderer: 0, browser: 0, other: 0 };
    for (const p of processTree(ownPid)) {
      const kind = p.kind === 'renderer' ? 'renderer' : p.kind === 'browser' ? 'browser' : 'other';
      sums[kind] = Math.max(sums[kind], kb(status(p.pid), 'VmRSS'));
    }
    for (const k of Object.keys(sums)) peak[k] = Math.max(peak[k], sums[k]);
  }, 50);
  return {
    stop: () => {
      clearInterval(timer);
      // The service's own high-water mark, which no sampling can miss.
      peak.serviceHighWater = kb(status(servicePid), 'VmHWM');
      return peak;
    },
  };
}

// tavrel-measure on the file, with its time and peak memory.
function measureAlone(file) {
  const started = process.hrtime.bigint();
  const report = path.join(os.tmpdir(), `tavrel-measure-time-${process.pid}`);
  const line = execFileSync('/usr/bin/time', ['-f', '%M', '-o', report, path.join(build, 'tavrel-measure'), '--json',
    file], { encoding: 'utf8' });
  const peak = Number(fs.readFileSync(report, 'utf8').trim().split('\n').pop()) * 1024;
  fs.rmSync(report, { force: true });
  return { ...JSON.parse(line), peak, seconds: Number(process.hrtime.bigint() - started) / 1e9 };
}

async function runRoad(browser, road, program, file) {
  const service = await startService(program, file);
  const sampler = memorySampler(service.pid, process.pid);
  const context = await browser.newContext({ viewport: { width: 950, height: 850 } });
  await context.addCookies([{ name: 'tavrel_session', value: service.token, domain: '127.0.0.1', path: '/' }]);
  const page = await context.newPage();
  // --hold-measuring: the page's measuring request waits for the first
  // sound, to see what measuring at the same time costs the start of
  // playback.
  let soundStarted = () => {};
  if (process.argv.includes('--hold-measuring')) {
    const sounding = new Promise((resolve) => { soundStarted = resolve; });
    await page.route(/\/(measure-local-file|analyse)/, async (route) => { await sounding; await route.continue(); });
  }
  const requests = [];
  page.on('request', (r) => requests.push(new URL(r.url()).pathname));
  const t0 = Date.now();
  await page.goto(service.url + '/');
  const result = { road, file: path.basename(file), bytes: fs.statSync(file).size };
  try {
    await page.waitForFunction(() => window.tavrel.entries().length === 1, null, { timeout: 60000 });
    await page.evaluate(() => {
      const audio = document.querySelector('#audio');
      // The element's clock, asked every 5 ms: its timeupdate events come
      // only every quarter second or so.
      // When Play is first pressed, on the page's own clock.
      document.addEventListener('click', (event) => {
        if (window.benchPressed === undefined && event.target.closest('#play')) window.benchPressed = performance.now();
      }, true);
      window.benchSound = new Promise((resolve) => {
        const timer = setInterval(() => {
          if (!audio.paused && audio.currentTime > 0) {
            clearInterval(timer);
            resolve(performance.now());
          }
        }, 5);
      });
    });
    // Press Play until the file plays: the old page can play only once the
    // whole file has arrived as base64 (its Play button is disabled until
    // then, and a click waits for it); the new one plays the stream at once.
    for (;;) {
      const playing = await page.evaluate(() => {
        const p = window.tavrel.player();
        return p.currentId !== null && !p.paused;
      });
      if (playing) break;
      await page.click('#play').catch(() => {});
      await page.waitForTimeout(20);
    }
    const pageClock = await page.evaluate(async () => ({ sound: await window.benchSound, pressed: window.benchPressed }));
    soundStarted();
    result.firstSoundAfterOpening = (Date.now() - t0) / 1000;
    result.firstSoundAfterFirstPress = (pageClock.sound - pageClock.pressed) / 1000;
    await page.waitForFunction(() => ['done', 'failed'].includes(window.tavrel.entries()[0].state), null,
      { timeout: 1200000, polling: 50 });
    result.measuredAfterOpening = (Date.now() - t0) / 1000;
    const entry = (await page.evaluate(() => window.tavrel.entries()))[0];
    result.state = entry.state;
    result.error = entry.error;
    result.lufs = entry.lufs;
    result.truePeak = entry.truePeak;
    result.loudnessRange = entry.loudnessRange;
    // The last minute.
    const duration = await page.evaluate(() => document.querySelector('#audio').duration);
    const target = duration - 60;
    const seekStarted = Date.now();
    await page.evaluate((t) => { document.querySelector('#audio').currentTime = t; }, target);
    await page.waitForFunction((t) => {
      const a = document.querySelector('#audio');
      return !a.paused && a.currentTime > t + 0.5;
    }, target, { timeout: 30000, polling: 20 });
    result.seekToLastMinute = (Date.now() - seekStarted) / 1000;
    result.playingAt = await page.evaluate(() => document.querySelector('#audio').currentTime);
    result.duration = duration;
    await page.waitForTimeout(1000);
  } catch (err) {
    result.failure = String(err.message || err).split('\n')[0];
  }
  result.requests = [...new Set(requests)];
  await context.close();
  result.memory = sampler.stop();
  await service.stop();
  return result;
}

const mib = (b) => (b / 1048576).toFixed(0) + ' MiB';

async function main() {
  // The last commit whose page fetched opened files as base64 and uploaded them.
  const oldCommit = option('--old-commit', 'abd97f8cdcad384eb4e4e17599b8cf594f5bb13d');
  const large = option('--large', makeMaster(path.join(dataDir, 'master-62min.wav'), 3720));
  const medium = option('--medium', makeMaster(path.join(dataDir, 'master-23min.wav'), 1389));
  const old = oldService(oldCommit);
  const browser = await chromium.launch({
    executablePath: process.env.TAVREL_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--autoplay-policy=no-user-gesture-required',
      '--disable-background-networking', '--disable-component-update'],
  });
  const results = { oldCommit, started: new Date().toISOString(), runs: [], alone: {} };
  try {
    for (const file of [medium, large]) {
      results.alone[path.basename(file)] = measureAlone(file);
      console.log(`tavrel-measure alone, ${path.basename(file)}: ${results.alone[path.basename(file)].seconds.toFixed(1)} s`);
    }
    const runs = [
      ['in place', path.join(build, 'tavrel-serve'), large],
      ['in place', path.join(build, 'tavrel-serve'), medium],
      ['upload road (old page)', old.program, medium],
    ];
    for (const [road, program, file] of runs) {
      const r = await runRoad(browser, road, program, file);
      results.runs.push(r);
      const alone = results.alone[r.file];
      console.log(`\n${road}, ${r.file} (${mib(r.bytes)})${r.failure ? ': FAILED ' + r.failure : ''}`);
      console.log(`  first sound ${r.firstSoundAfterOpening} s after opening the page (${r.firstSoundAfterFirstPress} s after the first press of Play)`);
      console.log(`  measured values ${r.measuredAfterOpening} s after opening: ${r.state} ${r.error || ''}` +
        ` LUFS ${r.lufs} (alone ${alone.lufs.toFixed(2)}), dBTP ${r.truePeak} (alone ${alone.true_peak.toFixed(2)}),` +
        ` LRA ${r.loudnessRange} (alone ${alone.loudness_range.toFixed(2)})`);
      console.log(`  seek to the last minute: playing at ${r.playingAt?.toFixed(1)} of ${r.duration?.toFixed(1)} s, ${r.seekToLastMinute} s after the seek`);
      console.log(`  peak memory: service ${mib(r.memory.serviceHighWater)} (alone ${mib(alone.peak || 0)}), ` +
        `renderer ${mib(r.memory.renderer)}, browser ${mib(r.memory.browser)}, other Chromium ${mib(r.memory.other)}`);
      console.log(`  routes asked: ${r.requests.filter((p) => p !== '/').join(' ')}`);
    }
  } finally {
    await browser.close();
    old.remove();
  }
  fs.mkdirSync(resultsDir, { recursive: true });
  const out = path.join(resultsDir, `local-${results.started.replace(/[:.]/g, '-')}.json`);
  fs.writeFileSync(out, JSON.stringify(results, null, 2));
  console.log(`\nresults in ${out}`);
}

await main();

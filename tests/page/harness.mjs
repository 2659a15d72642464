// Shared pieces of the page tests: WAV fixtures, a real tavrel-serve on
// loopback, and Debian's Chromium driven through playwright-core.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const artifactsDir = path.join(here, 'artifacts');

const CHROMIUM = process.env.TAVREL_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
];

// A temporary folder removed by the returned function.
export function tempDir(prefix = 'tavrel-page-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  return { dir, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// Bytes of a 16-bit PCM WAV holding a sine of `freq` Hz whose peak lies at
// `dbfs` (full scale = 0 dBFS), the same in every channel.
export function wavBytes({ rate = 48000, channels = 1, seconds = 3, dbfs = -20, freq = 997 } = {}) {
  const frames = Math.round(rate * seconds);
  const dataSize = frames * channels * 2;
  const buf = Buffer.alloc(44 + dataSize);
  buf.write('RIFF', 0, 'ascii');
  buf.writeUInt32LE(36 + dataSize, 4);
  buf.write('WAVE', 8, 'ascii');
  buf.write('fmt ', 12, 'ascii');
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(channels, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * channels * 2, 28);
  buf.writeUInt16LE(channels * 2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36, 'ascii');
  buf.writeUInt32LE(dataSize, 40);
  const amplitude = 32767 * 10 ** (dbfs / 20);
  let offset = 44;
  for (let i = 0; i < frames; i++) {
    const v = Math.round(amplitude * Math.sin(2 * Math.PI * freq * i / rate));
    for (let c = 0; c < channels; c++) { buf.writeInt16LE(v, offset); offset += 2; }
  }
  return buf;
}

export function writeWav(file, options) {
  fs.writeFileSync(file, wavBytes(options));
  return file;
}

// Starts `tavrel-serve` from the build folder named by TAVREL_BUILD (default
// "build") on a port of its own choosing, with `files` as its opened files
// and `env` added to its environment.
export async function startService({ files = [], cwd, env } = {}) {
  const buildDir = path.resolve(repoRoot, process.env.TAVREL_BUILD || 'build');
  const program = path.join(buildDir, 'tavrel-serve');
  if (!fs.existsSync(program)) {
    throw new Error(`${program} does not exist: build it first (scripts/build ${path.basename(buildDir)}) ` +
      'or point TAVREL_BUILD at a build folder that holds it');
  }
  const tokenDir = tempDir('tavrel-token-');
  const tokenFile = path.join(tokenDir.dir, 'token');
  // Two test files may probe the same free port at once; one then fails to
  // bind and exits, and a new start finds the next port.
  let lastError;
  for (let attempt = 0; attempt < 4; attempt++) {
    try {
      const service = await spawnService(program, tokenFile, files, cwd, env);
      const originalStop = service.stop;
      service.stop = async () => { await originalStop(); tokenDir.remove(); };
      return service;
    } catch (err) {
      lastError = err;
    }
  }
  tokenDir.remove();
  throw lastError;
}

function spawnService(program, tokenFile, files, cwd, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ['--token-file', tokenFile, ...files], {
      cwd: cwd || repoRoot, stdio: ['ignore', 'pipe', 'pipe'], env: env ? { ...process.env, ...env } : process.env,
    });
    let output = '';
    let ready = false;
    const exited = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal })));
    const onData = (chunk) => {
      output += chunk.toString();
      const match = /Serving on (http:\/\/127\.0\.0\.1:(\d+))/.exec(output);
      if (match && !ready) {
        ready = true;
        const token = fs.readFileSync(tokenFile, 'utf8').trim();
        resolve({
          url: match[1],
          port: Number(match[2]),
          token,
          output: () => output,
          running: () => child.exitCode === null && child.signalCode === null,
          stop: async () => {
            if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
            await exited;
          },
        });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (chunk) => { output += chunk.toString(); });
    child.once('error', reject);
    exited.then(({ code, signal }) => {
      if (!ready) reject(new Error(`tavrel-serve ended before serving (code ${code}, signal ${signal}):\n${output}`));
    });
  });
}

export async function launchBrowser() {
  // Playwright gives every launch a fresh, empty profile of its own.
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
}

// A page with the session cookie set, opened on the service and with its
// console errors collected in page.errors.
// `beforeLoad(page)` runs before the page is opened, to watch its first requests.
export async function openPage(browser, service, {
  viewport = { width: 950, height: 850 }, colorScheme = 'light', acceptDownloads = false, beforeLoad,
} = {}) {
  const context = await browser.newContext({ viewport, colorScheme, acceptDownloads });
  await context.addCookies([{ name: 'tavrel_session', value: service.token, domain: '127.0.0.1', path: '/' }]);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(String(err)));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(service.url + '/');
  return { context, page };
}

// Whether `url` (a URL) asks the service to measure a file: one sent to it
// (/analyse) or one it reads where it lies (/measure-local-file).
const isMeasuring = (url) => url.pathname === '/analyse' || url.pathname === '/measure-local-file';

// Answers the page's measuring requests with the real service's answer as
// `change(body)` gives it: made-up values, within the service's contract,
// for what a test needs to know exactly. Call it from openPage's beforeLoad.
export function changeAnalysis(page, change) {
  return page.route(isMeasuring, async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    await route.fulfill({ response, json: response.ok() ? change(body) : body });
  });
}

// Waits until every row has left waiting and measuring; gives the rows.
export async function waitForBatch(page, count) {
  await page.waitForFunction((n) => {
    const rows = window.tavrel.entries();
    return rows.length === n && rows.every((r) => r.state === 'done' || r.state === 'failed');
  }, count, { timeout: 60000 });
  return page.evaluate(() => window.tavrel.entries());
}

export function saveScreenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  return page.screenshot({ path: path.join(artifactsDir, name), fullPage: false });
}

// Number shown with a typographic minus, as the page writes it.
export function shownNumber(text) {
  return Number(text.replace('\u2212', '-').replace(/[^0-9+\-.]/g, ''));
}

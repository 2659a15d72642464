// Screenshots of the page in fixed states, to compare two builds of it by eye
// and pixel by pixel. Not a test: run it by hand.
//
//   node tests/page/screenshots.mjs take LABEL    (the build named by TAVREL_BUILD)
//   node tests/page/screenshots.mjs compare LABEL_A LABEL_B
//
// Pictures go to tests/page/artifacts/LABEL/, outside what git tracks. Two
// runs of one build already differ in a few dozen pixels of anti-aliased
// edges, by a few levels: compare against such a pair before judging.
import fs from 'node:fs';
import path from 'node:path';
import {
  artifactsDir, launchBrowser, openPage, startService, tempDir, waitForBatch, wavBytes, writeWav,
} from './harness.mjs';

// A 24 s mono tone whose level rises and falls in steps, for a loudness
// graph with something to show.
function writeSteps(file) {
  const rate = 48000;
  const bytes = wavBytes({ channels: 1, rate, seconds: 24, dbfs: 0 });
  const levels = [-30, -24, -18, -12, -20, -26];
  for (let i = 0; i < rate * 24; i++) {
    const scale = 10 ** (levels[Math.floor(i / (rate * 4))] / 20);
    bytes.writeInt16LE(Math.round(bytes.readInt16LE(44 + 2 * i) * scale), 44 + 2 * i);
  }
  fs.writeFileSync(file, bytes);
  return file;
}

const SIZES = [
  { width: 700, height: 600 },
  { width: 950, height: 850 },
  { width: 1600, height: 1000 },
];
const SCHEMES = ['light', 'dark'];

async function shoot(page, folder, name) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur && document.activeElement.blur());
  await page.screenshot({ path: path.join(folder, `${name}.png`), animations: 'disabled', caret: 'hide' });
}

async function everySize(browser, service, folder, scene, prepare) {
  for (const colorScheme of SCHEMES) {
    for (const viewport of SIZES) {
      const { context, page } = await openPage(browser, service, { viewport, colorScheme });
      await prepare(page);
      await shoot(page, folder, `${scene}-${viewport.width}x${viewport.height}-${colorScheme}`);
      await context.close();
    }
  }
}

async function take(label) {
  const folder = path.join(artifactsDir, label);
  fs.rmSync(folder, { recursive: true, force: true });
  fs.mkdirSync(folder, { recursive: true });
  const tmp = tempDir();
  const browser = await launchBrowser();
  try {
    const empty = await startService();
    await everySize(browser, empty, folder, 'empty', async () => {});
    await empty.stop();

    const files = [
      writeWav(path.join(tmp.dir, '01 quiet tone.wav'), { channels: 1, rate: 48000, dbfs: -20 }),
      writeWav(path.join(tmp.dir, '02 loud, "tone".wav'), { channels: 2, rate: 44100, dbfs: -6 }),
      path.join(tmp.dir, '03 broken.wav'),
      writeWav(path.join(tmp.dir, '04 gone.wav'), { seconds: 1 }),
      writeWav(path.join(tmp.dir, '05 a file with a rather long name that will not fit in a narrow table.wav'),
        { channels: 2, rate: 96000, dbfs: -1, seconds: 2 }),
      writeSteps(path.join(tmp.dir, '06 steps.wav')),
    ];
    fs.writeFileSync(files[2], 'not audio\n'.repeat(100));
    const batch = await startService({ files });
    // Removed after the start: the page asks for a file that is no longer there.
    fs.rmSync(files[3]);
    await everySize(browser, batch, folder, 'batch', async (page) => {
      await waitForBatch(page, files.length);
      await page.locator('#rows tr', { hasText: '02 loud' }).click();
    });
    await everySize(browser, batch, folder, 'paused', async (page) => {
      await waitForBatch(page, files.length);
      await page.locator('#rows tr', { hasText: '01 quiet' }).dblclick();
      await page.waitForFunction(() => !window.tavrel.player().paused);
      await page.getByRole('button', { name: 'Pause', exact: true }).click();
      await page.waitForFunction(() => window.tavrel.player().paused);
      await page.evaluate(() => { document.querySelector('#audio').currentTime = 0; });
      await page.waitForFunction(() => document.querySelector('#time-current').textContent === '0:00');
      await page.waitForFunction(() => document.querySelector('#meter-readout').textContent === '\u2212\u221e dBFS');
    });
    await everySize(browser, batch, folder, 'sorted', async (page) => {
      await waitForBatch(page, files.length);
      await page.locator('#head-row button[data-sort="lufs"]').click();
      await page.locator('#head-row button[data-sort="lufs"]').click();
      await page.fill('#ceiling', '-3');
    });
    // A delivery chosen, the graph of a file that steps up and down, paused at 10 s.
    await everySize(browser, batch, folder, 'delivery', async (page) => {
      await waitForBatch(page, files.length);
      await page.selectOption('#delivery', 'ebu-r128');
      await page.locator('#rows tr', { hasText: '06 steps' }).dblclick();
      await page.waitForFunction(() => !window.tavrel.player().paused);
      await page.getByRole('button', { name: 'Pause', exact: true }).click();
      await page.waitForFunction(() => window.tavrel.player().paused);
      await page.evaluate(() => { document.querySelector('#audio').currentTime = 10; });
      await page.waitForFunction(() => document.querySelector('#time-current').textContent === '0:10');
      await page.waitForFunction(() => document.querySelector('#meter-readout').textContent === '\u2212\u221e dBFS');
    });
    await batch.stop();

    // A refused request: the banner over a failed row.
    const refusing = await startService();
    await everySize(browser, refusing, folder, 'refused', async (page) => {
      await page.context().clearCookies();
      await page.evaluate(() => window.tavrelAddLocalFiles(['/nowhere/first.wav']));
      await waitForBatch(page, 1);
    });
    await refusing.stop();
  } finally {
    await browser.close();
    tmp.remove();
  }
  console.log(`screenshots in ${folder}`);
}

// Compares the pictures of two labels pixel by pixel, in the browser's own
// image decoder; prints one line per picture.
async function compare(a, b) {
  const folderA = path.join(artifactsDir, a);
  const folderB = path.join(artifactsDir, b);
  const names = fs.readdirSync(folderA).filter((n) => n.endsWith('.png')).sort();
  const browser = await launchBrowser();
  const page = await browser.newPage();
  let differing = 0;
  for (const name of names) {
    const other = path.join(folderB, name);
    if (!fs.existsSync(other)) { console.log(`${name}: missing in ${b}`); differing++; continue; }
    const urls = [path.join(folderA, name), other].map((f) => `data:image/png;base64,${fs.readFileSync(f).toString('base64')}`);
    const result = await page.evaluate(async ([ua, ub]) => {
      const load = async (url) => { const img = new Image(); img.src = url; await img.decode(); return img; };
      const [ia, ib] = [await load(ua), await load(ub)];
      if (ia.width !== ib.width || ia.height !== ib.height) return { size: `${ia.width}x${ia.height} vs ${ib.width}x${ib.height}` };
      const pixels = (img) => {
        const canvas = document.createElement('canvas');
        canvas.width = img.width;
        canvas.height = img.height;
        const g = canvas.getContext('2d');
        g.drawImage(img, 0, 0);
        return g.getImageData(0, 0, img.width, img.height).data;
      };
      const [pa, pb] = [pixels(ia), pixels(ib)];
      let count = 0;
      let most = 0;
      const box = { left: Infinity, top: Infinity, right: -1, bottom: -1 };
      for (let i = 0; i < pa.length; i += 4) {
        const delta = Math.max(Math.abs(pa[i] - pb[i]), Math.abs(pa[i + 1] - pb[i + 1]),
          Math.abs(pa[i + 2] - pb[i + 2]), Math.abs(pa[i + 3] - pb[i + 3]));
        if (delta > 0) {
          count++;
          most = Math.max(most, delta);
          const x = (i / 4) % ia.width;
          const y = Math.floor(i / 4 / ia.width);
          Object.assign(box, { left: Math.min(box.left, x), top: Math.min(box.top, y),
            right: Math.max(box.right, x), bottom: Math.max(box.bottom, y) });
        }
      }
      return { count, total: pa.length / 4, box, most };
    }, urls);
    if (result.size) { console.log(`${name}: sizes differ, ${result.size}`); differing++; }
    else if (result.count) { {
      const { left, top, right, bottom } = result.box;
      console.log(`${name}: ${result.count} of ${result.total} pixels differ (by up to ${result.most} of 255), within x ${left}..${right}, y ${top}..${bottom}`);
    }; differing++; }
    else console.log(`${name}: same`);
  }
  await browser.close();
  console.log(`${names.length - differing} of ${names.length} the same`);
  process.exitCode = differing ? 1 : 0;
}

const [command, ...labels] = process.argv.slice(2);
if (command === 'take' && labels.length === 1) await take(labels[0]);
else if (command === 'compare' && labels.length === 2) await compare(labels[0], labels[1]);
else {
  console.error('usage: screenshots.mjs take LABEL | compare LABEL_A LABEL_B');
  process.exitCode = 2;
}

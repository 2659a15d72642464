// The step that makes the page one document (page/assemble.cmake), run with
// CMake as the build runs it: on the real page, whose parts must arrive whole
// and runnable, and on small modules that show how imports link and what the
// step refuses.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import vm from 'node:vm';
import { repoRoot, tempDir } from './harness.mjs';

const ASSEMBLE = path.join(repoRoot, 'page', 'assemble.cmake');

// Runs the step on `source`; gives {ok, output, page}.
function assemble(source) {
  const out = tempDir('tavrel-assemble-');
  try {
    const output = path.join(out.dir, 'index.html');
    const run = spawnSync('cmake', [`-DSOURCE=${source}`, `-DOUTPUT=${output}`, '-P', ASSEMBLE], { encoding: 'utf8' });
    return { ok: run.status === 0, output: run.stdout + run.stderr, page: run.status === 0 ? fs.readFileSync(output, 'utf8') : null };
  } finally {
    out.remove();
  }
}

// Writes `files` ({name: text}) into a fresh folder and assembles its index.html.
function assembleFiles(files) {
  const dir = tempDir('tavrel-page-src-');
  try {
    for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir.dir, name), text);
    return assemble(path.join(dir.dir, 'index.html'));
  } finally {
    dir.remove();
  }
}

const scripts = (page) => [...page.matchAll(/<script([^>]*)>\n([^]*?)<\/script>/g)].map((m) => ({ attributes: m[1], code: m[2] }));

describe('assembling the page', () => {
  it('puts the stylesheet, the script and the icon into one document', () => {
    const { ok, output, page } = assemble(path.join(repoRoot, 'page', 'index.html'));
    assert.ok(ok, output);
    assert.doesNotMatch(page, /\{\{/);
    const css = fs.readFileSync(path.join(repoRoot, 'page', 'style.css'), 'utf8').trimEnd();
    assert.ok(page.includes(`<style>\n${css}\n</style>`), 'the stylesheet, whole');
    const icon = /<link rel="icon" type="image\/svg\+xml" href="data:image\/svg\+xml,([^"]*)">/.exec(page);
    assert.ok(icon, 'an icon link');
    assert.equal(decodeURIComponent(icon[1]), fs.readFileSync(path.join(repoRoot, 'packaging', 'tavrel.svg'), 'utf8').trimEnd());

    const [main, ...others] = scripts(page);
    assert.deepEqual(others, []);
    assert.equal(main.attributes, '');
    assert.doesNotMatch(page, /<script[^>]* src=|<link rel="stylesheet"/);
    // The page's script parses.
    assert.doesNotThrow(() => new vm.Script(main.code, { filename: 'main' }));
  });

  it('links modules in an order where each follows what it imports, running each once', () => {
    const { ok, output, page } = assembleFiles({
      'index.html': '<script>\n{{main.js}}\n</script>\n',
      'main.js': "import { twice, twenty as b } from './double.js';\nimport { base } from './base.js';\n" +
        'globalThis.result = [twice(b), base, globalThis.runs];\n',
      'double.js': "import { base } from './base.js';\nexport function twice(x) { return 2 * x + base - base; }\nexport const twenty = 20;\n",
      'base.js': "globalThis.runs = (globalThis.runs || 0) + 1;\nexport const base = 7;\nexport class Unused {}\n",
    });
    assert.ok(ok, output);
    const context = {};
    vm.runInNewContext(scripts(page)[0].code, context);
    assert.deepEqual(Array.from(context.result), [40, 7, 1]);
  });

  it('refuses what it cannot link faithfully, naming the file', () => {
    const page = '<script>\n{{main.js}}\n</script>\n';
    // [case, files besides the page, what the message says]
    const cases = [
      ['an import cycle', { 'main.js': "import { a } from './a.js';\n", 'a.js': "import { b } from './b.js';\nexport const a = 1;\n",
        'b.js': "import { a } from './a.js';\nexport const b = 2;\n" }, /a\.js is part of an import cycle/],
      ['a binding that can change', { 'main.js': "import { n } from './n.js';\n", 'n.js': 'export let n = 1;\n' }, /n\.js: only `export/],
      ['an export list', { 'main.js': "import { n } from './n.js';\n", 'n.js': 'const n = 1;\nexport { n };\n' }, /n\.js: only `export/],
      ['a default export', { 'main.js': "import { n } from './n.js';\n", 'n.js': 'export default 1;\nexport const n = 1;\n' }, /n\.js: only `export/],
      ['a name the module does not export', { 'main.js': "import { m } from './n.js';\n", 'n.js': 'export const n = 1;\n' },
        /main\.js imports m, which n\.js does not export/],
      ['a default import', { 'main.js': "import n from './n.js';\n", 'n.js': 'export const n = 1;\n' }, /main\.js: only `import \{ names \}/],
      ['a missing module', { 'main.js': "import { n } from './gone.js';\n" }, /gone\.js does not exist/],
      ['a script end inside the code', { 'main.js': "const s = '</SCRIPT>';\n" }, /holds "<\/script"/],
    ];
    for (const [name, files, message] of cases) {
      const { ok, output } = assembleFiles({ 'index.html': page, ...files });
      assert.equal(ok, false, `${name}: assembled`);
      assert.match(output, message, name);
    }
  });
});

// The pages' modules import one another one way only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { findCircles, importsOf, readGraph } from './import-graph.mjs';

test('no module of ui/ reaches itself through its imports', () => {
  const graph = readGraph();
  assert.ok(graph.has('app.js') && graph.get('app.js').length > 0, 'ui/ was not read');
  assert.deepEqual(findCircles(graph), []);
});

test('the check finds a circle through any import form, and none in a diamond', () => {
  const dir = mkdtempSync(join(tmpdir(), 'vl-imports-'));
  try {
    const files = {
      'top.js': "import { a } from './a.js';\nimport { b } from './b.js?v=2';\n",
      'a.js': "import { s } from './shared.js';\n",
      'b.js': "import {\n  s,\n} from './shared.js';\n",
      'shared.js': "export const s = 1;\n// import { x } from './top.js';\nconst t = 'import { y } from \"./top.js\"';\n",
    };
    for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
    assert.deepEqual(findCircles(readGraph(dir)), []);
    for (const back of ["export { s } from './top.js';", "import './b.js';", "import {\n  q\n} from './a.js';"]) {
      writeFileSync(join(dir, 'shared.js'), files['shared.js'] + back + '\n');
      const circles = findCircles(readGraph(dir));
      assert.ok(circles.length > 0, back);
      for (const circle of circles) {
        assert.equal(circle[0], circle.at(-1), back);
        assert.ok(circle.includes('shared.js'), back);
      }
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('only sibling modules count', () => {
  assert.deepEqual(importsOf("import { x } from '../lib/x.js';\nimport { y } from 'pkg';\nimport { z } from './z.js#h';\n"), ['z.js']);
});

// The pages' modules must import one another one way only: a circle makes the order in which
// they run at load depend on which module the page happens to enter first.
//
//   node import-graph.mjs [folder]      exits 1 and prints each circle found among folder/*.js
//                                       (default: the pages' ui/ folder)
import { readFileSync, readdirSync } from 'node:fs';
import { basename, join, posix } from 'node:path';
import { fileURLToPath } from 'node:url';

const UI_DIR = fileURLToPath(new URL('../../ui/', import.meta.url));

// Static imports and re-exports, single- or multi-line, and bare imports for their effects.
const IMPORT_FROM = /^[ \t]*(?:import|export)\b[^;'"]*?\bfrom\s*['"]([^'"]+)['"]/gm;
const BARE_IMPORT = /^[ \t]*import\s*['"]([^'"]+)['"]/gm;

// The sibling modules a script imports, by file name.
export function importsOf(source) {
  const names = new Set();
  for (const re of [IMPORT_FROM, BARE_IMPORT]) {
    for (const m of source.matchAll(re)) {
      const spec = m[1].replace(/[?#].*$/, '');
      if (!spec.startsWith('./') && !spec.startsWith('../')) continue;
      const path = posix.normalize(spec);
      if (!path.includes('/')) names.add(path);
    }
  }
  return [...names];
}

export function readGraph(dir = UI_DIR) {
  const graph = new Map();
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.js')).sort()) {
    graph.set(file, importsOf(readFileSync(join(dir, file), 'utf8')));
  }
  return graph;
}

// Every circle as its path, e.g. ['a.js', 'b.js', 'a.js']; one per back edge of a depth-first walk,
// so a graph without circles gives none.
export function findCircles(graph) {
  const circles = [];
  const done = new Set();
  const path = [];
  const visit = (name) => {
    const at = path.indexOf(name);
    if (at >= 0) {
      circles.push([...path.slice(at), name]);
      return;
    }
    if (done.has(name) || !graph.has(name)) return;
    path.push(name);
    for (const next of graph.get(name)) visit(next);
    path.pop();
    done.add(name);
  };
  for (const name of graph.keys()) visit(name);
  return circles;
}

if (process.argv[1] && basename(process.argv[1]) === basename(fileURLToPath(import.meta.url))) {
  const dir = process.argv[2] ?? UI_DIR;
  const circles = findCircles(readGraph(dir));
  for (const c of circles) console.error('import circle: ' + c.join(' -> '));
  if (circles.length > 0) process.exit(1);
  console.log('no import circle among the modules of ' + dir);
}

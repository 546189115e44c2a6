// The page's imports go one way: fails on any circle of imports (type-only ones included) and on
// an import against the layers: logic/ and the modules at the top of src/ never import ui/, and
// ui/widgets/ never imports ui/pages/.
// Usage: node tools/check-imports.mjs [folder]   (default: src)
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import ts from 'typescript';

const root = resolve(process.argv[2] ?? join(import.meta.dirname, '..', 'src'));
const sourceExt = /\.(ts|tsx|mts)$/;

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return sourceExt.test(name) ? [path] : [];
  });
}

// A relative specifier as the bundler resolves it; null for packages and assets.
function resolveImport(from, spec) {
  if (!spec.startsWith('.')) return null;
  const base = resolve(dirname(from), spec);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, join(base, 'index.ts'), join(base, 'index.tsx')]) {
    if (sourceExt.test(candidate) && existsSync(candidate) && statSync(candidate).isFile()) return candidate;
  }
  return null;
}

// Higher may import lower or equal; never upwards.
function layer(file) {
  const rel = relative(root, file).split('\\').join('/');
  if (!rel.includes('/')) return rel.startsWith('main.') ? 3 : 0;
  if (rel.startsWith('ui/pages/')) return 2;
  if (rel.startsWith('ui/')) return 1;
  return 0;
}
const layerNames = ['logic and the modules of src/', 'ui/widgets', 'ui/pages', 'main'];

const files = sources(root).sort();
const graph = new Map();
const problems = [];
for (const file of files) {
  const info = ts.preProcessFile(readFileSync(file, 'utf8'), true, true);
  const targets = new Set();
  for (const { fileName } of info.importedFiles) {
    const target = resolveImport(file, fileName);
    if (!target) continue;
    targets.add(target);
    if (layer(target) > layer(file)) {
      problems.push(`${relative(root, file)} (${layerNames[layer(file)]}) imports ${relative(root, target)} (${layerNames[layer(target)]})`);
    }
  }
  graph.set(file, [...targets].sort());
}

// Tarjan's strongly connected components: every component of more than one file (or a file that
// imports itself) is a circle.
let index = 0;
const order = new Map(), low = new Map(), onStack = new Set(), stack = [];
const circles = [];
function visit(v) {
  order.set(v, index);
  low.set(v, index++);
  stack.push(v);
  onStack.add(v);
  for (const w of graph.get(v) ?? []) {
    if (!order.has(w)) {
      visit(w);
      low.set(v, Math.min(low.get(v), low.get(w)));
    } else if (onStack.has(w)) {
      low.set(v, Math.min(low.get(v), order.get(w)));
    }
  }
  if (low.get(v) !== order.get(v)) return;
  const component = [];
  let w;
  do {
    w = stack.pop();
    onStack.delete(w);
    component.push(w);
  } while (w !== v);
  if (component.length > 1 || (graph.get(v) ?? []).includes(v)) circles.push(component.sort());
}
for (const file of files) if (!order.has(file)) visit(file);

for (const c of circles) problems.push(`circular imports: ${c.map((f) => relative(root, f)).join(', ')}`);
if (problems.length > 0) {
  for (const p of problems) console.error(p);
  process.exit(1);
}
console.log(`imports: ${files.length} files, no circle, none against the layers`);

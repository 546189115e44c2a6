// Compiles the pure modules and their tests with tsc, then runs them with node's test runner.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const out = path.resolve(process.argv[2] ?? path.join(ui, '.test-build'));

mkdirSync(out, { recursive: true });
// The compiled files are ES modules and find the packages wherever the output folder lies.
writeFileSync(path.join(out, 'package.json'), '{"type":"module"}\n');
const link = path.join(out, 'node_modules');
if (!existsSync(link)) {
  rmSync(link, { force: true });
  symlinkSync(path.join(ui, 'node_modules'), link, 'dir');
}
const tsc = spawnSync(process.execPath, [path.join(ui, 'node_modules/typescript/bin/tsc'), '-p', 'tsconfig.unit.json', '--outDir', out], {
  cwd: ui,
  stdio: 'inherit',
});
if (tsc.status !== 0) process.exit(tsc.status ?? 1);

const dir = path.join(out, 'tests', 'unit');
const files = readdirSync(dir).filter((f) => f.endsWith('.test.js')).map((f) => path.join(dir, f));
const tests = spawnSync(process.execPath, ['--test', ...files], { cwd: ui, stdio: 'inherit' });
process.exit(tests.status ?? 1);

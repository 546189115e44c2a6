// Runs the page tests in chromium: the built page (argument 1, default dist/) and a small harness
// page built here from tests/harness into the work folder (argument 2).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const dist = path.resolve(process.argv[2] ?? path.join(ui, 'dist'));
const work = path.resolve(process.argv[3] ?? path.join(ui, '.test-build', 'pages'));
if (!existsSync(path.join(dist, 'index.html'))) {
  console.error(`no built page in ${dist}: build it first (npm run build)`);
  process.exit(1);
}
mkdirSync(work, { recursive: true });
const harness = path.join(work, 'harness');
const build = spawnSync(
  process.execPath,
  [path.join(ui, 'node_modules/vite/bin/vite.js'), 'build', '--config', 'tests/harness/vite.config.ts', '--logLevel', 'warn'],
  { cwd: ui, stdio: 'inherit', env: { ...process.env, TERVALON_UI_OUT: harness } },
);
if (build.status !== 0) process.exit(build.status ?? 1);

const dir = path.join(ui, 'tests', 'pages');
const files = readdirSync(dir).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => path.join(dir, f));
const run = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], {
  stdio: 'inherit',
  env: { ...process.env, TERVALON_UI_DIST: dist, TERVALON_UI_HARNESS: harness, TERVALON_UI_WORK: work },
});
process.exit(run.status ?? 1);

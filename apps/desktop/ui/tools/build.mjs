// Builds the page into the given folder: type check, then the bundle. Run by CMake.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const out = path.resolve(process.argv[2] ?? path.join(ui, 'dist'));

if (!existsSync(path.join(ui, 'node_modules', '.package-lock.json'))) {
  console.error(`tervalon-ui: ${path.join(ui, 'node_modules')} is missing or incomplete; run scripts/install-deps (it runs npm ci there)`);
  process.exit(1);
}

function run(script, args, env = {}) {
  const r = spawnSync(process.execPath, [path.join(ui, 'node_modules', script), ...args], {
    cwd: ui,
    stdio: 'inherit',
    env: { ...process.env, ...env },
  });
  if (r.status !== 0) process.exit(r.status ?? 1);
}

run('typescript/bin/tsc', ['--noEmit', '-p', 'tsconfig.json']);
run('vite/bin/vite.js', ['build', '--logLevel', 'warn'], { TERVALON_UI_OUT: out });

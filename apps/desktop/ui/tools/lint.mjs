// The lint step: the page's imports (tools/check-imports.mjs), then eslint.
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';

const ui = join(import.meta.dirname, '..');
const steps = [
  [join(ui, 'tools', 'check-imports.mjs')],
  [join(ui, 'node_modules', 'eslint', 'bin', 'eslint.js'), '--max-warnings', '0', '.'],
];
for (const args of steps) {
  const run = spawnSync(process.execPath, args, { cwd: ui, stdio: 'inherit' });
  if (run.status !== 0) process.exit(run.status ?? 1);
}

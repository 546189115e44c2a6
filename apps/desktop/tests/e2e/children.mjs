// Programs an end-to-end test starts end with it. Each runs in a process group of its own; node
// ends the groups when it exits or is signalled, and the kernel kills each program when node dies
// any other way (setpriv's parent-death signal), as when ctest's timeout kills it.
import { spawn } from 'node:child_process';

const live = new Set();

function killAll() {
  for (const child of live) {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  live.clear();
}

process.once('exit', killAll);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => {
    killAll();
    // Nobody else handles it: end as the signal would have.
    if (process.listenerCount(signal) === 0) process.kill(process.pid, signal);
  });
}

/** spawn(), in a process group of its own (`-child.pid`), bound to this process's life. */
export function spawnBound(program, args = [], options = {}) {
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', program, ...args], { ...options, detached: true });
  live.add(child);
  child.once('exit', () => live.delete(child));
  return child;
}

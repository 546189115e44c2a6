// A stand-in for the program's UI host in page tests: serves a built page folder on 127.0.0.1 under
// the same content policy and speaks the page-bridge protocol with scripted answers.
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { WebSocketServer } from 'ws';

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

export const deviceInfo = {
  deviceId: '123 456 789',
  deviceName: 'test-box',
  tempPassword: 'ab3dEf7h',
  hasPermanentPassword: false,
  twoFactor: false,
  askBeforeConnect: true,
  serverAddress: '',
  hasServerKey: false,
  serverStatus: { state: 'notConfigured' },
  os: 'linux',
  deviceLayer: 'X11',
  lanAddresses: [],
  hostError: null,
};

/**
 * handlers: { [cmd]: (args, bridge) => value | Promise<value> }; a throw answers with its message.
 * Unknown commands answer "Command <name> not found" like the program.
 */
/** What "connect" answers for a new tab; `extra` replaces any key. */
export function connected(tab, peerName, extra = {}) {
  return {
    tab,
    peerName,
    peerOs: 'linux',
    displays: [{ id: 1, name: 'Built-in', width: 1920, height: 1080, primary: true }],
    activeDisplay: 1,
    controlAllowed: true,
    relayed: false,
    chat: true,
    actions: true,
    ...extra,
  };
}

export async function startFakeBridge(root, handlers = {}) {
  const token = randomBytes(32).toString('hex');
  const requests = [];
  const calls = [];
  const listening = new Set();
  const sockets = new Set();
  let port = 0;

  const server = http.createServer(async (req, res) => {
    requests.push(req.url);
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = url.pathname === '/' ? '/index.html' : url.pathname;
    const file = path.join(root, path.normalize(rel));
    if (!file.startsWith(root + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': types[path.extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy':
          `default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; ` +
          `connect-src ws://127.0.0.1:${port}; base-uri 'none'; form-action 'none'; frame-ancestors 'none'`,
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });

  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const origin = `http://127.0.0.1:${port}`;
    if (
      url.pathname !== '/bridge' ||
      url.searchParams.get('t') !== token ||
      req.headers.host !== `127.0.0.1:${port}` ||
      req.headers.origin !== origin
    ) {
      socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      sockets.add(ws);
      ws.on('close', () => sockets.delete(ws));
      ws.on('message', (data, isBinary) => {
        if (isBinary) return;
        const frame = JSON.parse(data.toString());
        if (frame.t !== 'call') return;
        calls.push({ cmd: frame.cmd, args: frame.args });
        answer(ws, frame);
      });
    });
  });

  async function answer(ws, frame) {
    const { id, cmd, args } = frame;
    const reply = (ok, v) =>
      ws.send(JSON.stringify(ok ? { t: 'reply', id, ok: true, value: v ?? null } : { t: 'reply', id, ok: false, error: v }));
    try {
      if (cmd === 'plugin:event|listen') {
        listening.add(args.event);
        reply(true, null);
      } else if (cmd === 'plugin:event|unlisten') {
        listening.delete(args.event);
        reply(true, null);
      } else if (handlers[cmd]) {
        // Framework commands too (dialogs, updates) when a test scripts them.
        reply(true, await handlers[cmd](args, bridge));
      } else if (cmd.startsWith('plugin:')) {
        reply(false, `Command ${cmd} not allowed by ACL`);
      } else {
        reply(false, `Command ${cmd} not found`);
      }
    } catch (err) {
      reply(false, err instanceof Error ? err.message : String(err));
    }
  }

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  port = server.address().port;

  const bridge = {
    url: (fragment = '') => `http://127.0.0.1:${port}/index.html?t=${token}${fragment}`,
    origin: `http://127.0.0.1:${port}`,
    token,
    requests,
    calls,
    listening,
    sockets,
    /** A broadcast event, to pages that listen to it. */
    emit(event, payload) {
      if (!listening.has(event)) return false;
      for (const ws of sockets) ws.send(JSON.stringify({ t: 'event', event, payload }));
      return true;
    },
    /** A JSON message on a page's channel. */
    channel(channel, message) {
      for (const ws of sockets) ws.send(JSON.stringify({ t: 'channel', channel, message }));
    },
    /** A binary message on a page's channel. */
    channelBytes(channel, bytes) {
      const frame = Buffer.alloc(4 + bytes.length);
      frame.writeUInt32BE(channel, 0);
      Buffer.from(bytes).copy(frame, 4);
      for (const ws of sockets) ws.send(frame, { binary: true });
    },
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd);
    },
    async close() {
      for (const ws of sockets) ws.terminate();
      wss.close();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
  return bridge;
}

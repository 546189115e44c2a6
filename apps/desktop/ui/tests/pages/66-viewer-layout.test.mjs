// The viewer's toolbar at the window sizes people use, and a long chat.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, until } from '../browser.mjs';
import { keyPacket, openViewer, session, stubDecoder } from './viewer-kit.mjs';

const shots = path.join(process.env.TERVALON_UI_WORK ?? '.', 'screenshots');
let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const two = [
  { id: 1, name: 'Built-in Retina Display', width: 2560, height: 1600, primary: true },
  { id: 2, name: 'DELL U2720Q', width: 3840, height: 2160, primary: false },
];

/** Where the toolbar's controls are, whether they can be hit, and whether the page scrolls sideways. */
const geometry = (page) =>
  page.evaluate(() => {
    const bar = document.querySelector('.tab-page:not([hidden]) .toolbar');
    const controls = [...bar.querySelectorAll('button, select, .badge, .stats, .peer-mic, .rec-indicator')].filter(
      (el) => !el.closest('.menu, .modal-backdrop'),
    );
    const out = [];
    for (const el of controls) {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      out.push({
        what: el.textContent.trim() || el.title,
        left: r.left,
        right: r.right,
        width: r.width,
        reachable: hit !== null && (hit === el || el.contains(hit) || hit.contains(el)),
      });
    }
    const stats = bar.querySelector('.stats');
    return {
      controls: out,
      innerWidth: window.innerWidth,
      scrollWidth: Math.max(document.documentElement.scrollWidth, document.body.scrollWidth),
      stats: { width: stats.getBoundingClientRect().width, cut: stats.scrollWidth > stats.clientWidth + 0.5, text: stats.textContent },
      rows: bar.classList.contains('two-rows') ? 2 : 1,
      barHeight: bar.getBoundingClientRect().height,
    };
  });

test('the toolbar fits at 720, 920 and 1280 px: every control inside the window, Disconnect shown, statistics whole from 920', async () => {
  const sizes = [
    [720, 520],
    [920, 620],
    [1280, 800],
  ];
  const kinds = [
    { name: 'plain', connected: session() },
    { name: 'microphones', connected: session(), mics: true },
    { name: 'relayed', connected: session({ relayed: true }) },
    { name: 'two-displays', connected: session({ displays: two, activeDisplay: 2 }) },
    { name: 'everything', connected: session({ relayed: true, displays: two, activeDisplay: 1, peerName: 'vm mint-21 workstation' }), mics: true, privacy: true, asking: true },
  ];
  for (const [width, height] of sizes) {
    for (const k of kinds) {
      const name = `${k.name} at ${width}×${height}`;
      const v = await openViewer(browser, {
        init: stubDecoder,
        connected: k.connected,
        viewport: { width, height },
        handlers: { set_mic: () => null, record_request: () => null },
      });
      const { page, tab } = v;
      // After one picture, ten packets a second of 160 kB, not drawn (drawing them is slow here):
      // statistics as wide as a session shows them, five digits of kbit/s.
      const frame = keyPacket({ width: 2560, height: 1440, body: new Array(160_000).fill(7) });
      v.video(frame);
      let feed;
      try {
        await page.waitForFunction(() => document.querySelector('.tab-page:not([hidden]) canvas')?.width === 2560);
        await page.evaluate(() => {
          window.__dec.emit = false;
        });
        feed = setInterval(() => v.video(frame), 100);
        await tab.locator('.stats', { hasText: /^2560×1440 · \d+ fps · 1\d{4} kbit\/s$/ }).waitFor();
        if (k.mics) {
          v.send({ kind: 'peerMic', on: true });
          await tab.getByRole('button', { name: '🎤 Off' }).click();
          await tab.getByRole('button', { name: '🎤 On' }).waitFor();
          await tab.locator('.peer-mic').waitFor();
        }
        if (k.privacy) {
          v.send({ kind: 'privacy', on: true });
          await tab.locator('.privacy-badge').waitFor();
        }
        if (k.asking) {
          await tab.getByRole('button', { name: '● Record' }).click();
          await tab.getByRole('menuitem', { name: 'This computer' }).click();
          await tab.locator('.badge', { hasText: 'Waiting for' }).waitFor();
        }
        const g = await geometry(page);
        const outside = g.controls.filter((c) => c.left < 0 || c.right > g.innerWidth + 0.5 || c.width === 0 || !c.reachable);
        assert.deepEqual(outside, [], `${name}: controls out of reach`);
        assert.ok(g.scrollWidth <= g.innerWidth, `${name}: the page scrolls sideways (${g.scrollWidth} > ${g.innerWidth})`);
        assert.ok(g.controls.some((c) => c.what === 'Disconnect'), `${name}: Disconnect`);
        if (width >= 920) {
          assert.ok(g.stats.width >= 210 && !g.stats.cut, `${name}: statistics ${JSON.stringify(g.stats)}`);
        }
        if (width === 1280 && k.name === 'plain') assert.equal(g.rows, 1, `${name}: a second row without need`);
        if (k.name === 'plain' || k.name === 'everything') await page.screenshot({ path: path.join(shots, `viewer-toolbar-${width}-${k.name}.png`) });
        assert.deepEqual(v.problems, [], name);
      } finally {
        clearInterval(feed);
        await v.close();
      }
    }
  }
});

test('600 chat lines: the newest in view while the panel is open, the unread count right after, the host panel reopens', async () => {
  const v = await openViewer(browser, { handlers: { send_chat: () => null } });
  const { page, tab } = v;
  try {
    const lastInView = () =>
      page.evaluate(() => {
        const box = document.querySelector('.tab-page:not([hidden]) .chat-lines');
        const last = box?.querySelector('.chat-line:last-child');
        if (!last) return null;
        const b = box.getBoundingClientRect();
        const r = last.getBoundingClientRect();
        return r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5 ? last.querySelector('.chat-text').textContent : null;
      });
    await tab.getByRole('button', { name: 'Chat', exact: true }).click();
    for (let i = 1; i <= 600; i++) {
      v.send({ kind: 'chat', text: `line ${i}` });
      // Looked at now and then on the way, and at every line once the kept 500 are full.
      if (i % 100 === 0 || i > 495) {
        await until(`line ${i} in view`, async () => (await lastInView()) === `line ${i}`);
      }
    }
    assert.equal(await tab.locator('.chat-line').count(), 500);
    await tab.getByTitle('Close').click();
    for (const text of ['one', 'two', 'three']) v.send({ kind: 'chat', text });
    await tab.getByRole('button', { name: 'Chat (3)' }).waitFor();
    await tab.getByRole('button', { name: 'Chat (3)' }).click();
    await until('the newest line after opening', async () => (await lastInView()) === 'three');
    await tab.getByTitle('Close').click();
    await tab.getByRole('button', { name: 'Chat', exact: true }).waitFor();

    // The host's panel of a session: closed at 600 lines, it opens again for the next one.
    const hostEvent = (e) => assert.ok(v.bridge.emit('host-event', e));
    await page.getByRole('tab', { name: 'New', exact: true }).click();
    hostEvent({ kind: 'connected', session: 1, name: 'Bob', deviceId: '', addr: 'x', control: true, chat: true });
    const card = page.locator('.host-session');
    for (let i = 1; i <= 600; i++) {
      hostEvent({ kind: 'chat', session: 1, text: `host line ${i}` });
      if (i % 100 === 0) await card.getByText(`host line ${i}`, { exact: true }).waitFor();
    }
    await card.getByRole('button', { name: 'Chat' }).click();
    await card.locator('.chat').waitFor({ state: 'detached' });
    hostEvent({ kind: 'chat', session: 1, text: 'host line 601' });
    await card.getByText('host line 601', { exact: true }).waitFor();
    assert.deepEqual(v.problems, []);
  } finally {
    await v.close();
  }
});

test('the toolbar goes back to one row whenever it fits: opened at 920, widened, narrowed, widened', async () => {
  const v = await openViewer(browser, { init: stubDecoder, viewport: { width: 920, height: 620 } });
  const { page, tab } = v;
  try {
    // Statistics as wide as a running session shows them.
    v.video(keyPacket({ width: 2560, height: 1440, body: new Array(160_000).fill(7) }));
    await tab.locator('.stats', { hasText: /^2560×1440 · \d+ fps · \d+ kbit\/s$/ }).waitFor();
    const steps = [
      { width: 920, rows: 2 },
      { width: 1280, rows: 1 },
      { width: 920, rows: 2 },
      { width: 1600, rows: 1 },
      { width: 1280, rows: 1 },
    ];
    const heights = {};
    for (const s of steps) {
      await page.setViewportSize({ width: s.width, height: 620 });
      const g = await until(`${s.rows} row(s) at ${s.width}`, async () => {
        const now = await geometry(page);
        return now.innerWidth === s.width && now.rows === s.rows ? now : null;
      });
      // Settled: the same a little later, and every control in reach.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      const again = await geometry(page);
      assert.equal(again.rows, s.rows, `rows at ${s.width}`);
      assert.deepEqual(again.controls.filter((c) => c.left < 0 || c.right > again.innerWidth + 0.5 || !c.reachable), [], `at ${s.width}`);
      heights[s.rows] ??= g.barHeight;
      assert.equal(g.barHeight, heights[s.rows], `the height of ${s.rows} row(s) at ${s.width}`);
      if (s.width === 1600) await page.screenshot({ path: path.join(shots, 'viewer-toolbar-widened-1600.png') });
    }
    assert.ok(heights[1] < 60 && heights[2] > heights[1] + 30, JSON.stringify(heights));
    assert.deepEqual(v.problems, []);
  } finally {
    await v.close();
  }
});

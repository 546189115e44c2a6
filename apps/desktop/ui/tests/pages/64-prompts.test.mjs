// The prompts that grant something (an incoming connection, a recording) are never answered by
// typing meant for something else: a focused stage keeps the keys, activations in the first
// second count for nothing, the first focus is on the refusal, and the focus goes back after.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, until } from '../browser.mjs';
import { openViewer } from './viewer-kit.mjs';

const shots = path.join(process.env.TERVALON_UI_WORK ?? '.', 'screenshots');
let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const keys = (records) => records.filter((r) => r.t === 'key').map((r) => `${r.code}${r.down ? 'v' : '^'}`);
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'nothing';
    if (el.classList.contains('stage-keys')) return 'stage';
    return el.id ? `#${el.id}` : el.getAttribute('placeholder') ?? el.textContent;
  });

const incoming = {
  dialog: 'Incoming connection',
  show: (v) => assert.ok(v.bridge.emit('incoming-request', { id: 4, name: 'Mallory', deviceId: '', addr: '10.0.0.66:1' })),
  answers: (v) => v.bridge.callsOf('respond_incoming').map((c) => c.args),
  refusal: 'Decline',
};
const consent = {
  dialog: 'Record this session?',
  show: (v) => v.send({ kind: 'recording', recording: { kind: 'requested', id: 6, saveHere: true } }),
  answers: (v) => v.bridge.callsOf('record_respond').map((c) => c.args),
  refusal: "Don't allow",
};

test('Enter and Space while a prompt appears grant nothing; a click after the delay answers it', async () => {
  const cases = [
    { name: 'incoming over a focused stage', prompt: incoming, before: 'stage', click: 'Allow control', answer: { id: 4, decision: 'control' } },
    { name: 'recording over a focused stage', prompt: consent, before: 'stage', click: 'Allow recording', answer: { tab: 1, id: 6, accept: true } },
    { name: 'incoming over the connect form', prompt: incoming, before: '#target', click: 'View only', answer: { id: 4, decision: 'view' } },
    { name: 'recording while typing a chat line', prompt: consent, before: 'Message Ann', click: "Don't allow", answer: { tab: 1, id: 6, accept: false } },
  ];
  for (const c of cases) {
    const v = await openViewer(browser, { clock: true, handlers: { respond_incoming: () => null, record_respond: () => null } });
    const { page, tab } = v;
    try {
      if (c.before === '#target') {
        await page.getByRole('tab', { name: 'New', exact: true }).click();
        await page.locator('#target').focus();
      } else if (c.before !== 'stage') {
        await tab.getByRole('button', { name: 'Chat' }).click();
        await until('the chat field', async () => (await focused(page)) === c.before);
      }
      assert.equal(await focused(page), c.before, c.name);
      // Time stands still while the keys are typed, so they fall inside the delay.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      c.prompt.show(v);
      const dialog = page.getByRole('alertdialog', { name: c.prompt.dialog });
      await dialog.waitFor();
      assert.equal(await dialog.evaluate((d) => d.classList.contains('armed')), false, `${c.name}: armed at once`);
      const want = c.before === 'stage' ? 'stage' : c.prompt.refusal;
      assert.equal(await focused(page), want, `${c.name}: the first focus`);
      await page.keyboard.press('Enter');
      await page.keyboard.press('Space');
      await dialog.getByRole('button', { name: c.click }).dispatchEvent('click');
      if (c.before === 'stage') {
        // The keys went to the remote computer; the answer would have travelled before them.
        await until(`${c.name}: the keys sent`, () => keys(v.inputs()).length === 4);
        assert.deepEqual(keys(v.inputs()), ['Enterv', 'Enter^', 'Spacev', 'Space^']);
        assert.deepEqual(c.prompt.answers(v), [], `${c.name}: answered by typing`);
      }
      assert.equal(await dialog.count(), 1, `${c.name}: the prompt went`);

      await page.clock.runFor(1000);
      await page.locator('.modal.armed').waitFor();
      await page.clock.resume();
      await dialog.getByRole('button', { name: c.click }).click();
      await dialog.waitFor({ state: 'detached' });
      await until(`${c.name}: the answer`, () => c.prompt.answers(v).length > 0);
      assert.deepEqual(c.prompt.answers(v), [c.answer], c.name);
      await until(`${c.name}: the focus back on ${c.before}, not ${await focused(page)}`, async () => (await focused(page)) === c.before);
      assert.deepEqual(v.problems, [], c.name);
    } finally {
      await v.close();
    }
  }
});

test('a prompt shows that its buttons do not work yet, and when they start to, without anything moving', async () => {
  const look = (dialog) =>
    dialog.evaluate((d) => {
      const box = d.getBoundingClientRect();
      const bar = getComputedStyle(d, '::after');
      return {
        box: [box.left, box.top, box.width, box.height],
        cut: [...d.querySelectorAll('h2, h3, p')].filter((p) => p.scrollWidth > p.clientWidth + 0.5).map((p) => p.textContent),
        bar: bar.content !== 'none' && bar.animationName === 'prompt-arming' ? bar.animationDuration : null,
        buttons: [...d.querySelectorAll('button')].map((b) => {
          const r = b.getBoundingClientRect();
          const s = getComputedStyle(b);
          return { text: b.textContent, rect: [r.left, r.top, r.width, r.height], opacity: Number(s.opacity), cursor: s.cursor, background: s.backgroundColor };
        }),
      };
    });
  for (const c of [
    { name: 'incoming connection', prompt: incoming, grant: 'Allow control' },
    { name: 'recording consent', prompt: consent, grant: 'Allow recording' },
  ]) {
    const v = await openViewer(browser, { clock: true, handlers: { respond_incoming: () => null, record_respond: () => null } });
    const { page } = v;
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      c.prompt.show(v);
      const dialog = page.getByRole('alertdialog', { name: c.prompt.dialog });
      await dialog.waitFor();
      // The pointer on the granting button: no hover colour while it does nothing.
      const grant = dialog.getByRole('button', { name: c.grant });
      const plain = (await look(dialog)).buttons.find((b) => b.text === c.grant).background;
      await grant.hover();
      const waiting = await look(dialog);
      assert.deepEqual(waiting.cut, [], `${c.name}: texts cut off`);
      assert.equal(waiting.bar, '1s', `${c.name}: the bar that fills until the buttons work`);
      for (const b of waiting.buttons) {
        assert.ok(b.opacity < 0.6, `${c.name}: ${b.text} looks active (${b.opacity})`);
        assert.equal(b.cursor, 'progress', `${c.name}: ${b.text}`);
      }
      assert.equal(waiting.buttons.find((b) => b.text === c.grant).background, plain, `${c.name}: hover colour`);
      await page.screenshot({ path: path.join(shots, `prompt-waiting-${c.prompt === incoming ? 'incoming' : 'consent'}.png`) });

      await page.clock.runFor(1000);
      await page.locator('.modal.armed').waitFor();
      await page.clock.resume();
      const armed = await until(`${c.name}: the buttons at full strength`, async () => {
        const now = await look(dialog);
        return now.buttons.every((b) => b.opacity === 1) ? now : null;
      });
      assert.equal(armed.bar, null, `${c.name}: the bar gone`);
      assert.deepEqual(armed.box, waiting.box, `${c.name}: the prompt moved`);
      assert.deepEqual(
        armed.buttons.map((b) => [b.text, b.rect]),
        waiting.buttons.map((b) => [b.text, b.rect]),
        `${c.name}: a button moved`,
      );
      assert.ok(armed.buttons.every((b) => b.cursor === 'pointer'), c.name);
      await page.screenshot({ path: path.join(shots, `prompt-armed-${c.prompt === incoming ? 'incoming' : 'consent'}.png`) });
      await grant.click();
      await until(`${c.name}: the answer`, () => c.prompt.answers(v).length === 1);
      assert.deepEqual(v.problems, [], c.name);
    } finally {
      await v.close();
    }
  }
});

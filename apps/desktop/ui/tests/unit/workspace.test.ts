import assert from 'node:assert/strict';
import { test } from 'node:test';
import { TabEventBus } from '../../src/logic/bus.ts';
import { addTab, closeTab, emptyWorkspace, sessionClosed, type TabRecord, type Workspace } from '../../src/logic/workspace.ts';

function record(tab: number, peerName: string): TabRecord {
  return {
    session: { tab, peerName, peerOs: 'linux', displays: [], activeDisplay: 0, controlAllowed: true, relayed: false, chat: true, actions: true },
    bus: new TabEventBus(),
    target: `${tab}${tab}${tab}456789`,
    closedByUs: false,
    restarting: false,
  };
}

function twoTabs(): Workspace {
  return addTab(addTab(emptyWorkspace, record(1, 'Ann')), record(2, 'Bo'));
}

test('closing the shown tab shows home; closing a hidden one keeps the shown tab', () => {
  const ws = { ...twoTabs(), status: { kind: 'error' as const, text: 'old' } };
  assert.equal(ws.shown, 2);
  const shownClosed = closeTab(ws, 2);
  assert.equal(shownClosed.ws.shown, null);
  assert.equal(shownClosed.ws.status, null);
  assert.equal(shownClosed.record?.closedByUs, true);
  assert.deepEqual(shownClosed.ws.tabs.map((r) => r.session.tab), [1]);

  const hiddenClosed = closeTab(ws, 1);
  assert.equal(hiddenClosed.ws.shown, 2);
  assert.equal(closeTab(hiddenClosed.ws, 1).record, null);
});

test('the end of a session: texts, and silence for tabs we closed or that are gone', () => {
  const cases: { name: string; reason: string | null; prepare?: (r: TabRecord) => void; status: Workspace['status'] }[] = [
    { name: 'with a reason', reason: 'The partner ended the session', status: { kind: 'error', text: 'Session with Bo ended: The partner ended the session' } },
    { name: 'without a reason', reason: null, status: { kind: 'info', text: 'Session with Bo ended' } },
    { name: 'restarting', reason: 'gone', prepare: (r) => (r.restarting = true), status: { kind: 'info', text: 'Waiting for Bo to restart…' } },
    { name: 'closed by us but still listed', reason: 'bye', prepare: (r) => (r.closedByUs = true), status: null },
  ];
  for (const c of cases) {
    const ws = twoTabs();
    c.prepare?.(ws.tabs[1]);
    const { ws: next, restart } = sessionClosed(ws, 2, c.reason);
    assert.deepEqual(next.status, c.status, c.name);
    assert.deepEqual(next.tabs.map((r) => r.session.tab), [1], c.name);
    assert.equal(next.shown, null, c.name);
    assert.equal(restart !== null, c.name === 'restarting', c.name);
  }
  const after = closeTab(twoTabs(), 2).ws;
  const again = sessionClosed(after, 2, 'The partner ended the session');
  assert.equal(again.ws, after);
});

test('an empty peer name falls back to the target', () => {
  const ws = addTab(emptyWorkspace, record(3, ''));
  assert.deepEqual(sessionClosed(ws, 3, null).ws.status, { kind: 'info', text: 'Session with 333456789 ended' });
});

import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, type Unlisten } from '../bridge.ts';
import { connect, getDeviceInfo, onHostEvent, onIncomingClosed, onIncomingRequest, onServerStatus } from '../commands.ts';
import { TabEventBus } from '../logic/bus.ts';
import { compactTarget, formatDeviceId } from '../logic/format.ts';
import type { StatusLine } from '../logic/workspace.ts';
import type { DeviceInfo, ServerStatusUi, SessionEvent } from '../types.ts';
import wordmark from '../assets/tervalon-wordmark.png';
import wordmarkDark from '../assets/tervalon-wordmark-dark.png';
import type { WorkspaceActions } from './workspace.tsx';

const stageTexts: Record<string, string> = {
  locating: 'Finding your partner…',
  connecting: 'Connecting…',
  authenticating: 'Checking password…',
  waiting: 'Waiting for your partner to accept…',
};

const serverTexts: Record<ServerStatusUi['state'], string> = {
  notConfigured: 'No server',
  connecting: 'Connecting to server',
  ready: 'Ready',
  error: 'Server unreachable',
};

export function HomePage({
  hidden,
  status,
  actions,
  mobile,
}: {
  hidden: boolean;
  status: StatusLine;
  actions: WorkspaceActions;
  mobile: boolean;
}) {
  const [info, setInfo] = useState<DeviceInfo | null>(null);
  const [server, setServer] = useState<ServerStatusUi | null>(null);
  const [target, setTarget] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const passwordField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let gone = false;
    const unlisten: Unlisten[] = [];
    const keep = (p: Promise<Unlisten>) =>
      p.then(
        (off) => (gone ? off() : unlisten.push(off)),
        () => {},
      );
    getDeviceInfo().then(
      (d) => {
        if (gone) return;
        setInfo(d);
        setServer(d.serverStatus);
      },
      (err) => !gone && actions.setStatus({ kind: 'error', text: errorText(err) }),
    );
    keep(onServerStatus((s) => setServer(s)));
    keep(
      onHostEvent((e) => {
        if (e.kind === 'passwordChanged') getDeviceInfo().then(setInfo, () => {});
      }),
    );
    keep(onIncomingRequest(() => {}));
    keep(onIncomingClosed(() => {}));
    return () => {
      gone = true;
      for (const off of unlisten) off();
    };
  }, []);

  async function submit(ev: Event) {
    ev.preventDefault();
    const stripped = compactTarget(target);
    const existing = actions.findTab(stripped);
    if (existing) {
      actions.show(existing.session.tab);
      actions.setStatus(null);
      return;
    }
    setBusy(true);
    actions.setStatus({ kind: 'info', text: 'Connecting…' });
    const bus = new TabEventBus();
    let tab: number | null = null;
    const onEvent = (e: SessionEvent) => {
      if (e.kind === 'progress') {
        if (tab === null) actions.setStatus({ kind: 'info', text: stageTexts[e.stage] ?? 'Connecting…' });
      } else if (e.kind === 'closed') {
        if (tab !== null) actions.sessionEnded(tab, e.reason);
      } else {
        bus.emit(e);
      }
    };
    try {
      const session = await connect(target, password, false, (p) => bus.video(p), onEvent);
      tab = session.tab;
      actions.addTab({ session, bus, target: stripped, closedByUs: false, restarting: false });
      actions.setStatus(null);
      setPassword('');
      setTarget('');
    } catch (err) {
      actions.setStatus({ kind: 'error', text: errorText(err) });
      if (password === '') passwordField.current?.focus();
    } finally {
      setBusy(false);
    }
  }

  return (
    <div class="app" hidden={hidden}>
      <header class="app-head">
        <img class="wordmark wordmark-light" src={wordmark} alt="Tervalon" width={163} height={34} />
        <img class="wordmark wordmark-dark" src={wordmarkDark} alt="Tervalon" width={163} height={34} />
        {server && (
          <span class={server.state === 'ready' ? 'pill on' : 'pill'} title={server.state === 'error' ? server.detail : undefined}>
            <span class={`dot ${server.state}`} aria-hidden="true" />
            {serverTexts[server.state]}
          </span>
        )}
      </header>
      <div class="cards">
        <section class="card" hidden={mobile}>
          <h2>This computer</h2>
          <p class="muted">Give your ID and password to the person who will connect to you.</p>
          <div class="label">Your ID</div>
          <div class="id mono" data-testid="device-id">
            {info ? formatDeviceId(info.deviceId) : '— — —'}
          </div>
          <div class="label">One-time password</div>
          <div class="big mono">{info ? info.tempPassword : '…'}</div>
        </section>
        <section class="card">
          <h2>Connect to a computer</h2>
          <form class="connect" onSubmit={submit}>
            <label class="label" for="target">
              Partner ID
            </label>
            <input
              id="target"
              class="big mono"
              placeholder="123 456 789"
              autocapitalize="off"
              spellcheck={false}
              value={target}
              onInput={(e) => setTarget(e.currentTarget.value)}
            />
            <label class="label" for="password">
              Password
            </label>
            <input
              id="password"
              class="mono"
              type="password"
              ref={passwordField}
              value={password}
              onInput={(e) => setPassword(e.currentTarget.value)}
            />
            <button class="primary" type="submit" disabled={busy || target.trim() === '' || password === ''}>
              {busy ? 'Connecting…' : 'Connect'}
            </button>
          </form>
        </section>
      </div>
      {status && (
        <p class={`status ${status.kind}`} role="status">
          {status.text}
        </p>
      )}
    </div>
  );
}

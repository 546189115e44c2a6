import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, type Unlisten } from '../../bridge.ts';
import {
  appInfo as readAppInfo,
  connect,
  getDeviceInfo,
  hostSendChat,
  hostSetFileAccess,
  onHostEvent,
  onIncomingClosed,
  onIncomingRequest,
  onServerStatus,
  partnersList,
  partnersPresence,
  regeneratePassword,
  setAskBeforeConnect,
  setPermanentPassword,
  wakePartner,
} from '../../commands.ts';
import { idDisplay } from '../../logic/addressbook.ts';
import { TabEventBus } from '../../logic/bus.ts';
import { addChatLine } from '../../logic/chat.ts';
import { compactTarget, formatDeviceId } from '../../logic/format.ts';
import {
  applyHostEvent,
  emptyHostState,
  formatTargetInput,
  isTwoFactorError,
  passwordRenewedText,
  PRESENCE_PERIOD_MS,
  shouldPollPresence,
  stageTexts,
  updateHostSession,
  WAIT_TICK_MS,
  waitAsksPresence,
  waitStep,
  type HostState,
  type RestartWait,
  type WaitStep,
} from '../../logic/home.ts';
import { clearFinished } from '../../logic/transfers.ts';
import { peerLabel, type StatusLine, type WorkspaceActions } from '../../logic/workspace.ts';
import type { AppInfo, DeviceInfo, IncomingUi, PartnerDto, SessionEvent } from '../../types.ts';
import wordmark from '../../assets/tervalon-wordmark.png';
import wordmarkDark from '../../assets/tervalon-wordmark-dark.png';
import { AddressBook } from './home/addressbook.tsx';
import { CodePrompt } from './home/codeprompt.tsx';
import { HostSessionsPanel } from './home/hostsessions.tsx';
import { IncomingDialog } from './home/incoming.tsx';
import { PermissionsCard } from './home/permissions.tsx';
import { SettingsDialog } from './home/settings.tsx';
import { StatusPill } from './home/statuspill.tsx';
import { TwoFactorPanel } from './home/twofactor.tsx';
import { UpdateBanner } from './home/update.tsx';

interface CodeAsk {
  target: string;
  password: string;
  remember: boolean;
}

const SECOND_READ_MS = 1500;

/** The main view: this computer, the connect form, the address book and the host's sessions. */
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
  const [app, setApp] = useState<AppInfo | null>(null);
  const [target, setTargetText] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const [codeAsk, setCodeAsk] = useState<CodeAsk | null>(null);
  const [wait, setWait] = useState<RestartWait | null>(null);
  const [partners, setPartners] = useState<PartnerDto[]>([]);
  const [online, setOnline] = useState<Set<string> | null>(null);
  const [incoming, setIncoming] = useState<IncomingUi[]>([]);
  const [host, setHost] = useState<HostState>(emptyHostState);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [permanent, setPermanent] = useState('');
  // The approval switch as the user last set it, until the program has answered.
  const [askWanted, setAskWanted] = useState<boolean | null>(null);
  const [, redraw] = useState(0);
  // Settings changes started and still running: a read of the device information that began
  // before one of them may answer after it with the old values, and is then dropped.
  const edits = useRef({ started: 0, running: 0 });
  const askSeq = useRef(0);
  const passwordField = useRef<HTMLInputElement>(null);

  // Timers read the newest values through these.
  const partnersNow = useRef(partners);
  partnersNow.current = partners;
  const waitNow = useRef(wait);
  waitNow.current = wait;

  const showError = (text: string) => actions.setStatus({ kind: 'error', text });
  const showInfo = (text: string) => actions.setStatus({ kind: 'info', text });
  const setTarget = (text: string) => setTargetText(formatTargetInput(text));
  const refreshPartners = () => partnersList().then(setPartners, () => {});

  /** Reads the device information; an answer overtaken by a settings change is dropped. */
  const readInfo = () => {
    const at = edits.current.started;
    return getDeviceInfo().then((d) => (edits.current.started === at && edits.current.running === 0 ? d : null));
  };

  useEffect(() => {
    let gone = false;
    const unlisten: Unlisten[] = [];
    const keep = (p: Promise<Unlisten>) =>
      p.then(
        (off) => (gone ? off() : unlisten.push(off)),
        () => {},
      );
    readInfo().then(
      (d) => !gone && d && setInfo(d),
      (err) => !gone && showError(errorText(err)),
    );
    readAppInfo().then(
      (a) => !gone && setApp(a),
      () => {},
    );
    partnersList().then(
      (l) => !gone && setPartners(l),
      () => {},
    );
    const second = setTimeout(() => {
      readInfo().then(
        (d) => !gone && d && setInfo(d),
        () => {},
      );
    }, SECOND_READ_MS);
    keep(onServerStatus((s) => setInfo((d) => (d ? { ...d, serverStatus: s } : d))));
    keep(onIncomingRequest((r) => setIncoming((q) => [...q, r])));
    keep(onIncomingClosed((id) => setIncoming((q) => q.filter((r) => r.id !== id))));
    keep(
      onHostEvent((e) => {
        setHost((s) => applyHostEvent(s, e));
        if (e.kind === 'passwordChanged') {
          readInfo().then(
            (d) => !gone && d && setInfo(d),
            () => {},
          );
        }
      }),
    );
    return () => {
      gone = true;
      clearTimeout(second);
      for (const off of unlisten) off();
    };
  }, []);

  // Presence: asked at once and every 30 s while its three conditions hold.
  const polling = shouldPollPresence(!hidden, info?.serverStatus.state, partners);
  useEffect(() => {
    if (!polling) return;
    let gone = false;
    const ask = () =>
      partnersPresence().then(
        (ids) => !gone && setOnline(ids ? new Set(ids) : null),
        () => {},
      );
    ask();
    const timer = setInterval(ask, PRESENCE_PERIOD_MS);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [polling]);

  // The restart or wake wait: one tick every 5 s for as long as the same wait runs.
  const waitKey = wait ? `${wait.target}\u0000${wait.since}` : null;
  useEffect(() => {
    if (waitKey === null) return;
    let gone = false;
    const tick = async () => {
      const w = waitNow.current;
      if (!w) return;
      const now = Date.now();
      let step = waitStep(w, now, null, partnersNow.current);
      if (step.kind !== 'giveUp' && waitAsksPresence(w)) {
        const ids = await partnersPresence().catch(() => null);
        if (gone || waitNow.current !== w) return;
        step = waitStep(w, now, ids, partnersNow.current);
      }
      applyWaitStep(w, step);
    };
    const timer = setInterval(tick, WAIT_TICK_MS);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [waitKey]);

  function applyWaitStep(w: RestartWait, step: WaitStep) {
    switch (step.kind) {
      case 'keep':
        if (step.wait !== w) setWait(step.wait);
        return;
      case 'giveUp':
        setWait(null);
        showError(step.text);
        return;
      case 'connect':
        setWait(null);
        void connectTo(w.target, '', false);
        return;
      case 'enterPassword':
        setWait(null);
        setTargetText(step.target);
        showInfo(step.text);
        passwordField.current?.focus();
        return;
    }
  }

  async function connectTo(typed: string, pw: string, rememberIt: boolean, code?: string) {
    setCodeAsk(null);
    setWait(null);
    const stripped = compactTarget(typed);
    const existing = actions.findTab(stripped);
    if (existing) {
      actions.show(existing.session.tab);
      actions.setStatus(null);
      return;
    }
    setBusy(true);
    showInfo('Connecting…');
    const bus = new TabEventBus();
    let tab: number | null = null;
    // A session may end before its connect is answered: its end waits for the tab.
    const early: { ended: boolean; reason: string | null } = { ended: false, reason: null };
    const ended = (t: number, reason: string | null) => {
      const restart = actions.sessionEnded(t, reason);
      if (restart) setWait({ target: restart.target, name: peerLabel(restart), since: Date.now(), sawOffline: false });
    };
    const onEvent = (e: SessionEvent) => {
      if (e.kind === 'progress') {
        if (tab === null) showInfo(stageTexts[e.stage] ?? 'Connecting…');
      } else if (e.kind === 'closed') {
        if (tab !== null) ended(tab, e.reason);
        else if (!early.ended) Object.assign(early, { ended: true, reason: e.reason });
      } else {
        bus.emit(e);
      }
    };
    try {
      const session = await connect(typed, pw, rememberIt, (p) => bus.video(p), onEvent, code);
      tab = session.tab;
      actions.addTab({ session, bus, target: stripped, closedByUs: false, restarting: false });
      actions.setStatus(null);
      setPassword('');
      setTargetText('');
      if (early.ended) ended(tab, early.reason);
    } catch (err) {
      const text = errorText(err);
      if (isTwoFactorError(text)) {
        setCodeAsk({ target: typed, password: pw, remember: rememberIt });
        if (code) showError(text);
        else showInfo('This computer uses two-factor sign-in.');
      } else {
        showError(text);
        if (pw === '') passwordField.current?.focus();
      }
    } finally {
      void refreshPartners();
      setBusy(false);
    }
  }

  function pick(p: PartnerDto) {
    setTargetText(idDisplay(p.id));
    setPassword('');
    if (p.hasPassword) {
      void connectTo(p.id, '', false);
    } else {
      showInfo(`Enter the password for ${p.alias || p.name || idDisplay(p.id)}`);
      passwordField.current?.focus();
    }
  }

  async function wake(p: PartnerDto) {
    const name = p.alias || p.name || p.id;
    try {
      await wakePartner(p.id);
      setWait({ target: p.id, name, since: Date.now(), sawOffline: true, wake: true });
      showInfo(`Waking ${name}… Tervalon connects when it's online.`);
    } catch (err) {
      showError(errorText(err));
    }
  }

  const copy = (value: string) =>
    navigator.clipboard.writeText(value.replace(/ /g, '')).catch((err) => showError(errorText(err)));

  const keepInfo = (p: Promise<DeviceInfo>, done?: () => void) => {
    edits.current.started++;
    edits.current.running++;
    return p
      .then(
        (d) => {
          setInfo(d);
          done?.();
        },
        (err) => {
          showError(errorText(err));
          // A refused switch shows the stored value again.
          redraw((n) => n + 1);
        },
      )
      .finally(() => {
        edits.current.running--;
      });
  };

  const setAsk = (on: boolean) => {
    const seq = ++askSeq.current;
    setAskWanted(on);
    void keepInfo(setAskBeforeConnect(on)).finally(() => {
      if (askSeq.current === seq) setAskWanted(null);
    });
  };
  // The switch and its line below always tell the same state.
  const askShown = askWanted ?? info?.askBeforeConnect ?? false;

  const server = info?.serverStatus;
  const serverReachable = server?.state === 'ready' || server?.state === 'connecting';
  const digitsOnly = target !== '' && /^[\d ]+$/.test(target);

  const thisComputer = (
    <section class="card">
      <h2>This computer</h2>
      <p class="muted">Give your ID and password to the person who will connect to you.</p>
      <div class="label">Your ID</div>
      <div class="value-row">
        <span class="id mono" data-testid="device-id">
          {info ? formatDeviceId(info.deviceId) : '— — —'}
        </span>
        {info && (
          <button type="button" class="ghost" onClick={() => copy(info.deviceId)}>
            Copy
          </button>
        )}
      </div>
      {server && <StatusPill status={server} />}
      <div class="label">One-time password</div>
      <div class="value-row">
        <span class="big mono" data-testid="one-time-password">
          {info ? info.tempPassword : '…'}
        </span>
        {info && (
          <>
            <button type="button" class="ghost" onClick={() => copy(info.tempPassword)}>
              Copy
            </button>
            <button type="button" class="ghost" title="New password" onClick={() => keepInfo(regeneratePassword())}>
              ↻
            </button>
          </>
        )}
      </div>
      {host.renewed && (
        <div class="password-renewed" role="status" data-testid="password-renewed">
          <span>{passwordRenewedText(host.renewed)}</span>{' '}
          <button type="button" class="link-inline" onClick={() => setHost((s) => ({ ...s, renewed: null }))}>
            Dismiss
          </button>
        </div>
      )}
      {info && (
        <label class="switch-row">
          <input
            type="checkbox"
            role="switch"
            checked={askShown}
            onChange={(e) => setAsk(e.currentTarget.checked)}
          />
          <span>
            Ask me before someone connects
            <span class="muted small">
              {askShown
                ? "You'll see Allow / Decline when someone enters your ID and password."
                : 'Off: anyone with your ID and this password connects right away.'}
            </span>
          </span>
        </label>
      )}
      <details class="unattended">
        <summary>
          Unattended access{' '}
          <span class={info?.hasPermanentPassword ? 'pill on' : 'pill'}>{info?.hasPermanentPassword ? 'On' : 'Off'}</span>
        </summary>
        <p class="muted small">
          A permanent password doesn't change and never asks for approval, so you can connect to this computer any time, even
          when nobody is here.
        </p>
        <form
          class="value-row"
          onSubmit={(e) => {
            e.preventDefault();
            if (permanent.length < 8) return;
            keepInfo(setPermanentPassword(permanent), () => {
              setPermanent('');
              showInfo('Unattended access enabled');
            });
          }}
        >
          <input
            type="password"
            class="mono"
            autoComplete="new-password"
            placeholder="Permanent password (8+ chars)"
            aria-label="Permanent password"
            value={permanent}
            onInput={(e) => setPermanent(e.currentTarget.value)}
          />
          <button type="submit" disabled={permanent.length < 8}>
            Save
          </button>
        </form>
        {info?.hasPermanentPassword && (
          <button
            type="button"
            class="link"
            onClick={() => keepInfo(setPermanentPassword(null), () => showInfo('Unattended access disabled'))}
          >
            Disable unattended access
          </button>
        )}
        {info && (
          <TwoFactorPanel
            info={info}
            onInfo={(d) => {
              setInfo(d);
              showInfo(d.twoFactor ? 'Two-factor sign-in is on' : 'Two-factor sign-in is off');
            }}
            onError={showError}
          />
        )}
      </details>
      {info && info.lanAddresses.length > 0 && (
        <p class="muted small">
          Same network: <span class="mono">{info.lanAddresses.join(', ')}</span>
        </p>
      )}
      {info?.deviceLayer && (
        <p class="muted small">
          Screen and input through: <span class="mono">{info.deviceLayer}</span>
        </p>
      )}
      {info?.hostError && <p class="status error">Not accepting connections: {info.hostError}</p>}
    </section>
  );

  const connectCard = (
    <section class="card">
      <h2>Connect to a computer</h2>
      {mobile && server && <StatusPill status={server} />}
      <p class="muted">Enter your partner's ID and the password they give you.</p>
      <form
        class="connect"
        onSubmit={(e) => {
          e.preventDefault();
          if (busy || target === '' || password === '') return;
          void connectTo(target, password, remember);
        }}
      >
        <label class="label" for="target">
          Partner ID
        </label>
        <input
          id="target"
          class="big mono"
          placeholder="123 456 789"
          autocapitalize="off"
          autoCorrect="off"
          spellcheck={false}
          value={target}
          onInput={(e) => {
            const field = e.currentTarget;
            const shown = formatTargetInput(field.value);
            if (shown !== field.value) {
              // Keep the caret after the same number of digits when the groups move.
              const before = field.value.slice(0, field.selectionStart ?? field.value.length).replace(/\D/g, '').length;
              field.value = shown;
              if (/^[\d ]*$/.test(shown)) {
                let at = 0;
                for (let seen = 0; at < shown.length && seen < before; at++) if (shown[at] !== ' ') seen++;
                field.setSelectionRange(at, at);
              }
            }
            setTarget(shown);
          }}
        />
        {digitsOnly && !serverReachable && (
          <p class="muted small">Not connected to the Tervalon server — on the same network you can enter an IP address instead.</p>
        )}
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
        <label class="check-row">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.currentTarget.checked)} /> Remember password
          for this computer
        </label>
        <button class="primary" type="submit" disabled={busy || target === '' || password === ''}>
          {busy ? 'Connecting…' : 'Connect'}
        </button>
      </form>
      {status && (
        <p class={`status ${status.kind}`} role="status">
          {status.text}
        </p>
      )}
      {codeAsk && (
        <CodePrompt
          target={codeAsk.target}
          busy={busy}
          onSubmit={(code) => void connectTo(codeAsk.target, codeAsk.password, codeAsk.remember, code)}
          onCancel={() => {
            setCodeAsk(null);
            actions.setStatus(null);
          }}
        />
      )}
      {wait && (
        <button
          type="button"
          class="link-inline"
          onClick={() => {
            setWait(null);
            actions.setStatus(null);
          }}
        >
          Stop waiting for {wait.name}
        </button>
      )}
    </section>
  );

  const first = incoming[0];
  return (
    <>
      <div class="app" hidden={hidden}>
        <header class="app-head">
          <img class="wordmark wordmark-light" src={wordmark} alt="Tervalon" width={163} height={34} />
          <img class="wordmark wordmark-dark" src={wordmarkDark} alt="Tervalon" width={163} height={34} />
          <span class="spacer" />
          <button type="button" class="ghost" title="Settings" onClick={() => setSettingsOpen(true)}>
            ⚙︎ Settings
          </button>
        </header>
        <UpdateBanner enabled={app !== null && !app.debug} />
        <HostSessionsPanel
          sessions={host.sessions}
          per={host.per}
          note={host.note}
          onFileAccess={(session, allowed) => {
            setHost((s) => updateHostSession(s, session, (x) => ({ ...x, fileAccess: allowed })));
            hostSetFileAccess(session, allowed).catch((err) => showError(errorText(err)));
          }}
          onClearFinished={(session) => setHost((s) => updateHostSession(s, session, (x) => ({ ...x, transfers: clearFinished(x.transfers) })))}
          onCall={(session, f) => setHost((s) => updateHostSession(s, session, (x) => ({ ...x, call: f(x.call) })))}
          onSendChat={async (session, text) => {
            await hostSendChat(session, text);
            setHost((s) => updateHostSession(s, session, (x) => ({ ...x, chat: addChatLine(x.chat, true, text) })));
          }}
          onError={showError}
        />
        {server?.state === 'notConfigured' && !app?.managedServer && (
          <div class="banner warn">
            To connect from anywhere, set up the Tervalon server.{' '}
            <button type="button" class="link-inline" onClick={() => setSettingsOpen(true)}>
              Open Settings
            </button>
          </div>
        )}
        {!mobile && <PermissionsCard />}
        <div class={mobile ? 'grid single' : 'grid'}>
          {!mobile && thisComputer}
          {connectCard}
        </div>
        <AddressBook
          partners={partners}
          onChange={setPartners}
          online={online}
          onPick={pick}
          busy={busy}
          onError={showError}
          onInfo={showInfo}
          onWake={wake}
        />
        <footer class="muted small">
          {info ? `Tervalon ${app?.version ?? ''} · ${info.deviceName} · ${info.os}` : 'Loading…'}
        </footer>
        {settingsOpen && info && (
          <SettingsDialog
            info={info}
            managed={app?.managedServer ?? false}
            onSaved={setInfo}
            onClose={() => setSettingsOpen(false)}
          />
        )}
      </div>
      {first && <IncomingDialog key={first.id} request={first} onDone={(id) => setIncoming((q) => q.filter((r) => r.id !== id))} />}
    </>
  );
}

import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../../bridge.ts';
import { remoteAction } from '../../../commands.ts';
import { confirm } from '../../../services.ts';
import type { InputDto } from '../../../types.ts';

type Combo = readonly [label: string, keys: readonly string[]];

const windowsCombos: readonly Combo[] = [
  ['Alt+Tab', ['AltLeft', 'Tab']],
  ['Windows key (Start)', ['MetaLeft']],
  ['Win+R (Run)', ['MetaLeft', 'KeyR']],
  ['Win+E (File Explorer)', ['MetaLeft', 'KeyE']],
  ['Win+D (Show desktop)', ['MetaLeft', 'KeyD']],
  ['Alt+F4', ['AltLeft', 'F4']],
  ['Ctrl+Shift+Esc', ['ControlLeft', 'ShiftLeft', 'Escape']],
  ['Print Screen', ['PrintScreen']],
];

const macCombos: readonly Combo[] = [
  ['⌘ Tab', ['MetaLeft', 'Tab']],
  ['⌘ Space (Spotlight)', ['MetaLeft', 'Space']],
  ['⌘ Q', ['MetaLeft', 'KeyQ']],
  ['⌥ ⌘ Esc (Force Quit)', ['AltLeft', 'MetaLeft', 'Escape']],
  ['⇧ ⌘ 3 (Screenshot)', ['ShiftLeft', 'MetaLeft', 'Digit3']],
  ['Mission Control', ['ControlLeft', 'ArrowUp']],
];

/**
 * The partner's family of systems as its greeting names it. A Linux desktop has no keys that
 * mean the same everywhere (the Meta key and its combinations differ from desktop to desktop),
 * so a Linux partner is offered the remote actions only.
 */
export type PeerSystem = 'mac' | 'linux' | 'other';
export function peerSystem(os: string): PeerSystem {
  if (/mac|darwin/i.test(os)) return 'mac';
  if (/linux/i.test(os)) return 'linux';
  return 'other';
}

const combos: Record<PeerSystem, readonly Combo[]> = { mac: macCombos, linux: [], other: windowsCombos };
const taskManager: Record<PeerSystem, string> = {
  mac: 'Force Quit / Activity Monitor',
  linux: 'Task manager',
  other: 'Ctrl+Alt+Del (Task Manager)',
};

/** Special key combinations and the remote computer's actions; shown only with control. */
export function ActionsMenu({
  tab,
  peer,
  peerOs,
  supported,
  privacy,
  send,
  onRestart,
  toast,
  onDone,
}: {
  tab: number;
  peer: string;
  peerOs: string;
  supported: boolean;
  privacy: boolean;
  send: (record: InputDto) => void;
  onRestart: () => void;
  toast: (text: string) => void;
  /** Called after an item did its work: the keyboard goes back to the remote screen. */
  onDone: () => void;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  const system = peerSystem(peerOs);
  const keyItems = combos[system];

  // Attached as soon as the menu is drawn, so an early press outside still closes it.
  useLayoutEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', onDown, true);
    return () => document.removeEventListener('pointerdown', onDown, true);
  }, [open]);

  const act = (kind: string) => {
    remoteAction(tab, kind).catch((err) => toast(errorText(err)));
  };
  const keys = (codes: readonly string[]) => {
    for (const code of codes) send({ t: 'key', code, down: true });
    for (const code of [...codes].reverse()) send({ t: 'key', code, down: false });
  };
  const restart = async () => {
    const yes = await confirm(
      `Restart ${peer}? Unsaved work there may be lost. Tervalon reconnects once it is back — if Tervalon starts at sign-in there and the computer signs in by itself, or someone signs in.`,
      { title: 'Restart remote computer', kind: 'warning', okLabel: 'Restart', cancelLabel: 'Cancel' },
    ).catch((err) => {
      toast(errorText(err));
      return false;
    });
    onDone();
    if (!yes) return;
    try {
      await remoteAction(tab, 'restart');
      onRestart();
    } catch (err) {
      toast(errorText(err));
    }
  };
  // Every item closes the menu first.
  const item = (label: string, run: () => void, cls?: string) => (
    <button
      key={label}
      type="button"
      role="menuitem"
      class={cls}
      onClick={() => {
        setOpen(false);
        run();
        onDone();
      }}
    >
      {label}
    </button>
  );

  return (
    <span class="actions-menu" ref={box}>
      <button
        type="button"
        class={open ? 'active' : ''}
        title="Special keys and actions"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        Actions ▾
      </button>
      {open && (
        <div class="menu" role="menu">
          {keyItems.length > 0 && (
            <>
              <div class="menu-label">Send keys</div>
              {supported && item(taskManager[system], () => act('taskManager'))}
              {keyItems.map(([label, codes]) => item(label, () => keys(codes)))}
            </>
          )}
          <div class="menu-label">Remote computer</div>
          {supported ? (
            <>
              {/* Without key combinations (a Linux partner) it is one of the remote actions. */}
              {keyItems.length === 0 && item(taskManager[system], () => act('taskManager'))}
              {item(
                privacy ? '✓ Privacy mode (dark screen there)' : 'Privacy mode (dark screen there)',
                () => act(privacy ? 'privacyOff' : 'privacyOn'),
                privacy ? 'checked' : undefined,
              )}
              {item('Lock screen', () => act('lock'))}
              {item('Restart…', () => void restart(), 'error-text')}
            </>
          ) : (
            <p class="small muted">Update Tervalon on {peer} for privacy mode, lock and restart.</p>
          )}
        </div>
      )}
    </span>
  );
}

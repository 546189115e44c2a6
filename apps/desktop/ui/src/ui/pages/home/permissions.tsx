import { useEffect, useRef, useState } from 'preact/hooks';
import { permissions as readPermissions, requestPermission } from '../../../commands.ts';
import type { Permissions } from '../../../types.ts';

type Field = 'screenRecording' | 'accessibility';

// Nothing is granted in a dialog here: the program checks the X server, or whether the Wayland
// session offers a remote-desktop interface, and the card says which of them lacks what.
const texts = {
  x11: {
    heading: "Others can't fully use this computer yet",
    intro: 'Nothing to allow here: what is missing comes from the X server. Tervalon checks again every few seconds.',
    missing: {
      screenRecording: "Tervalon can't read the picture of this X display.",
      accessibility: 'This X server has no XTEST extension, so they can watch but not control. Start it with XTEST (most desktops have it on).',
    },
  },
  wayland: {
    heading: "This Wayland session can't be shared",
    intro:
      "Tervalon shows and controls a Wayland desktop through the session's remote-desktop interface (GNOME's own, or the desktop portal's), and this session offers none. Sign in to a GNOME session, or to an X session, to let others connect.",
    missing: {
      screenRecording: 'Needs the remote-desktop interface.',
      accessibility: 'Needs the remote-desktop interface.',
    },
  },
} as const;

const rows: readonly { field: Field; title: string; text: string }[] = [
  { field: 'screenRecording', title: 'Screen picture', text: 'Lets the person connecting see your screen.' },
  { field: 'accessibility', title: 'Mouse and keyboard', text: 'Lets them use your mouse and keyboard.' },
];

export const PERMISSIONS_PERIOD_MS = 5000;

/** Tells what hosting lacks on this desktop; draws nothing once it has everything. */
export function PermissionsCard() {
  const [perms, setPerms] = useState<Permissions | null>(null);
  // A check asked for by the user is read back at once.
  const read = useRef<() => void>(() => {});
  useEffect(() => {
    let gone = false;
    const readNow = () =>
      readPermissions().then(
        (p) => !gone && setPerms(p),
        () => {},
      );
    read.current = readNow;
    readNow();
    const timer = setInterval(readNow, PERMISSIONS_PERIOD_MS);
    window.addEventListener('focus', readNow);
    return () => {
      gone = true;
      clearInterval(timer);
      window.removeEventListener('focus', readNow);
    };
  }, []);
  if (!perms || !perms.required || (perms.screenRecording && perms.accessibility)) return null;
  const t = perms.session === 'wayland' ? texts.wayland : texts.x11;
  return (
    <section class="card permissions">
      <h2>{t.heading}</h2>
      <p class="muted">{t.intro}</p>
      {rows.map((r) => {
        const granted = perms[r.field];
        return (
          <div class="permission-row" key={r.field}>
            <span class={granted ? 'perm-badge granted' : 'perm-badge missing'} aria-hidden="true">
              {granted ? '✓' : '!'}
            </span>
            <div class="permission-text">
              <strong>{r.title}</strong>
              <span class="muted small">{granted ? r.text : t.missing[r.field]}</span>
            </div>
            {!granted && (
              <button type="button" onClick={() => requestPermission(r.field).then(() => read.current(), () => {})}>
                Check again
              </button>
            )}
          </div>
        );
      })}
    </section>
  );
}

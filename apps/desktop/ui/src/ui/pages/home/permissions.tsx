import { useEffect, useState } from 'preact/hooks';
import { permissions as readPermissions, requestPermission } from '../../../commands.ts';
import type { Permissions } from '../../../types.ts';

const rows = [
  { field: 'screenRecording', title: 'Screen Recording', text: 'Lets the person connecting see your screen.' },
  { field: 'accessibility', title: 'Accessibility', text: 'Lets them use your mouse and keyboard.' },
] as const;

export const PERMISSIONS_PERIOD_MS = 5000;

/** Asks for the system permissions hosting needs; draws nothing once they are granted. */
export function PermissionsCard() {
  const [perms, setPerms] = useState<Permissions | null>(null);
  useEffect(() => {
    let gone = false;
    const read = () =>
      readPermissions().then(
        (p) => !gone && setPerms(p),
        () => {},
      );
    read();
    const timer = setInterval(read, PERMISSIONS_PERIOD_MS);
    window.addEventListener('focus', read);
    return () => {
      gone = true;
      clearInterval(timer);
      window.removeEventListener('focus', read);
    };
  }, []);
  if (!perms || !perms.required || (perms.screenRecording && perms.accessibility)) return null;
  return (
    <section class="card permissions">
      <h2>Allow access so others can connect to this Mac</h2>
      <p class="muted">macOS asks once. After switching a permission on, you may need to quit and reopen Tervalon.</p>
      {rows.map((r) => {
        const granted = perms[r.field];
        return (
          <div class="permission-row" key={r.field}>
            <span class={granted ? 'perm-badge granted' : 'perm-badge missing'} aria-hidden="true">
              {granted ? '✓' : '!'}
            </span>
            <div class="permission-text">
              <strong>{r.title}</strong>
              <span class="muted small">{r.text}</span>
            </div>
            {!granted && (
              <button type="button" onClick={() => requestPermission(r.field).catch(() => {})}>
                Allow…
              </button>
            )}
          </div>
        );
      })}
    </section>
  );
}

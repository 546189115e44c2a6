import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../../../bridge.ts';
import { getAutostart, setAutostart, setServer } from '../../../commands.ts';
import type { DeviceInfo } from '../../../types.ts';
import { StatusPill } from './statuspill.tsx';

/** The rendezvous server and start at sign-in; its fields start afresh at every opening. */
export function SettingsDialog({
  info,
  managed,
  onSaved,
  onClose,
}: {
  info: DeviceInfo;
  managed: boolean;
  onSaved: (info: DeviceInfo) => void;
  onClose: () => void;
}) {
  const [address, setAddress] = useState(info.serverAddress);
  // The saved key is never shown; an empty field keeps it.
  const [key, setKey] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [autostart, setAutostartShown] = useState<boolean | null>(null);

  useEffect(() => {
    let gone = false;
    getAutostart().then(
      (v) => !gone && setAutostartShown(v === true || v === false ? v : null),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);

  function switchAutostart(on: boolean) {
    setAutostartShown(on);
    setAutostart(on).catch((err) => {
      setAutostartShown(!on);
      setError(errorText(err));
    });
  }

  async function save(e: Event) {
    e.preventDefault();
    setError(null);
    setSaving(true);
    try {
      const fresh = await setServer(address, key);
      onSaved(fresh);
      onClose();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSaving(false);
    }
  }

  return (
    <div class="modal-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <form class="modal settings" role="dialog" aria-modal="true" aria-labelledby="settings-title" onSubmit={save}>
        <h2 id="settings-title">Connection</h2>
        <div class="value-row">
          <span class="muted">Tervalon server</span>
          <StatusPill status={info.serverStatus} />
        </div>
        {managed ? (
          <p class="muted">This copy of Tervalon connects to its server automatically — nothing to set up.</p>
        ) : (
          <p class="muted">
            The server lets computers find each other by ID from anywhere. Enter the address and key that{' '}
            <span class="mono">tervalon-server</span> printed when it started.
          </p>
        )}
        <details open={!managed}>
          <summary>{managed ? 'Advanced: use a different server' : 'Server details'}</summary>
          <div class="field-stack">
            <label class="label" for="srv-addr">
              Server address
            </label>
            <input
              id="srv-addr"
              class="mono"
              placeholder="rendezvous.example.net:21116"
              autocapitalize="off"
              spellcheck={false}
              value={address}
              onInput={(e) => setAddress(e.currentTarget.value)}
            />
            <label class="label" for="srv-key">
              Server key
            </label>
            <input
              id="srv-key"
              class="mono"
              autoComplete="off"
              autocapitalize="off"
              spellcheck={false}
              placeholder={info.hasServerKey ? 'Saved — paste a new key to replace it' : 'Paste the server key'}
              value={key}
              onInput={(e) => setKey(e.currentTarget.value)}
            />
          </div>
        </details>
        {autostart !== null && (
          <>
            <h2>Startup</h2>
            <label class="switch-row">
              <input type="checkbox" role="switch" checked={autostart} onChange={(e) => switchAutostart(e.currentTarget.checked)} />
              <span>
                Start Tervalon when I sign in
                <span class="muted small">Keeps this computer reachable after a restart. Turned on automatically with unattended access.</span>
              </span>
            </label>
          </>
        )}
        {error && <p class="status error">{error}</p>}
        <div class="actions">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" class="primary" disabled={saving}>
            {saving ? 'Saving…' : 'Save'}
          </button>
        </div>
      </form>
    </div>
  );
}

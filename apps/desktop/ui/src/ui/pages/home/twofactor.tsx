import { useEffect, useMemo, useState } from 'preact/hooks';
import { errorText } from '../../../bridge.ts';
import { twoFactorDisable, twoFactorEnable, twoFactorSetup } from '../../../commands.ts';
import { codeReady, filterCode } from '../../../logic/home.ts';
import type { DeviceInfo, TwoFactorSetup } from '../../../types.ts';

/**
 * The QR code as an image of its own: an SVG shown through <img> runs no script and loads
 * nothing, whatever the markup holds.
 */
function QrImage({ svg }: { svg: string }) {
  const url = useMemo(() => URL.createObjectURL(new Blob([svg], { type: 'image/svg+xml' })), [svg]);
  useEffect(() => () => URL.revokeObjectURL(url), [url]);
  return <img class="qr" src={url} width={180} height={180} alt="QR code for your authenticator app" />;
}

/** Enrolment in and switch-off of two-factor sign-in. */
export function TwoFactorPanel({
  info,
  onInfo,
  onError,
}: {
  info: DeviceInfo;
  onInfo: (info: DeviceInfo) => void;
  onError: (text: string) => void;
}) {
  const [setup, setSetup] = useState<TwoFactorSetup | null>(null);
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);

  if (info.twoFactor) {
    return (
      <div class="two-factor">
        <p class="small">
          <span class="pill on">2FA on</span> Connecting with the permanent password also needs the code from your authenticator app.
        </p>
        <button type="button" class="link" onClick={() => twoFactorDisable().then(onInfo, (err) => onError(errorText(err)))}>
          Turn off two-factor sign-in
        </button>
      </div>
    );
  }

  if (setup) {
    const enable = async (e: Event) => {
      e.preventDefault();
      if (busy || !codeReady(code)) return;
      setBusy(true);
      try {
        const fresh = await twoFactorEnable(code);
        onInfo(fresh);
        setSetup(null);
      } catch (err) {
        onError(errorText(err));
      } finally {
        setBusy(false);
      }
    };
    return (
      <form class="two-factor" onSubmit={enable}>
        <p class="small">Scan this with an authenticator app (Google Authenticator, Microsoft Authenticator, 1Password…):</p>
        <QrImage svg={setup.qrSvg} />
        <p class="muted small">
          Or enter this key: <span class="mono secret">{setup.secret}</span>
        </p>
        <div class="value-row">
          <input
            class="mono"
            inputMode="numeric"
            autoComplete="one-time-code"
            placeholder="6-digit code"
            aria-label="6-digit code"
            maxLength={7}
            value={code}
            onInput={(e) => {
              const kept = filterCode(e.currentTarget.value);
              e.currentTarget.value = kept;
              setCode(kept);
            }}
          />
          <button type="submit" class="primary" disabled={busy || !codeReady(code)}>
            Turn on
          </button>
        </div>
        <button type="button" class="link" onClick={() => setSetup(null)}>
          Cancel
        </button>
      </form>
    );
  }

  return (
    <div class="two-factor">
      <button
        type="button"
        disabled={!info.hasPermanentPassword}
        title={info.hasPermanentPassword ? undefined : 'Set a permanent password first'}
        onClick={() =>
          twoFactorSetup().then(
            (s) => {
              setCode('');
              setSetup(s);
            },
            (err) => onError(errorText(err)),
          )
        }
      >
        Set up two-factor sign-in…
      </button>
      <p class="muted small">Even with the password, nobody gets in without the 6-digit code from your phone.</p>
    </div>
  );
}

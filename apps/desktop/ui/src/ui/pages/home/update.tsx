import { useEffect, useState } from 'preact/hooks';
import { applyDownloadEvent, startDownload } from '../../../logic/home.ts';
import { checkUpdate, downloadAndInstall, relaunch, type Update } from '../../../services.ts';

export const UPDATE_CHECK_PERIOD_MS = 21_600_000;

/** Finds a newer version while enabled, and installs it and restarts on request. */
export function UpdateBanner({ enabled }: { enabled: boolean }) {
  const [update, setUpdate] = useState<Update | null>(null);
  const [phase, setPhase] = useState<'idle' | 'downloading' | 'error'>('idle');
  const [percent, setPercent] = useState(0);

  useEffect(() => {
    if (!enabled) return;
    let gone = false;
    const check = () =>
      checkUpdate().then(
        (u) => {
          if (!gone && u) setUpdate(u);
        },
        () => {},
      );
    check();
    const timer = setInterval(check, UPDATE_CHECK_PERIOD_MS);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [enabled]);

  if (!update) return null;

  async function install() {
    setPhase('downloading');
    setPercent(0);
    let progress = startDownload;
    try {
      await downloadAndInstall((e) => {
        progress = applyDownloadEvent(progress, e);
        setPercent(progress.percent);
      });
      await relaunch();
    } catch {
      setPhase('error');
    }
  }

  const downloading = phase === 'downloading';
  return (
    <div class="banner update">
      <span>
        {phase === 'error'
          ? `Tervalon ${update.version} is available — the update failed, try again later.`
          : `Tervalon ${update.version} is available.`}
      </span>
      <button type="button" class="primary" disabled={downloading} onClick={install}>
        {downloading ? `Updating… ${percent > 0 ? `${percent}%` : ''}` : 'Install & restart'}
      </button>
    </div>
  );
}

import { useEffect, useState } from 'preact/hooks';
import { getDeviceInfo } from './commands.ts';
import { formatDeviceId } from './logic/format.ts';
import type { DeviceInfo } from './types.ts';

export function Root(_props: { fragment: string }) {
  const [info, setInfo] = useState<DeviceInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    getDeviceInfo().then(setInfo, (err: Error) => setError(err.message));
  }, []);
  return (
    <main class="app">
      <section class="card">
        <div class="label">Your ID</div>
        <div class="big mono" data-testid="device-id">
          {info ? formatDeviceId(info.deviceId) : '…'}
        </div>
        {error && <p class="status error">{error}</p>}
      </section>
    </main>
  );
}

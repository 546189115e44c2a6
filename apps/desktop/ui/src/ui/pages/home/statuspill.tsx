import type { ServerStatusUi } from '../../../types.ts';

const texts: Record<ServerStatusUi['state'], string> = {
  ready: 'Ready',
  connecting: 'Connecting…',
  error: 'Offline',
  notConfigured: 'Server not set up',
};

/** The rendezvous link's state; an error's detail is the tooltip. */
export function StatusPill({ status }: { status: ServerStatusUi }) {
  return (
    <span class={`status-pill ${status.state}`} title={status.state === 'error' ? status.detail : undefined}>
      <span class="status-dot" aria-hidden="true" />
      {texts[status.state]}
    </span>
  );
}

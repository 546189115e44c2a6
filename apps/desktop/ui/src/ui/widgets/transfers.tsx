import { revealPath } from '../../commands.ts';
import { formatBytes, percentOf } from '../../logic/format.ts';
import type { TransferItem } from '../../logic/transfers.ts';

function detail(t: TransferItem) {
  if (t.status === 'active') return t.size === 0 ? 'Starting…' : `${formatBytes(t.bytes)} of ${formatBytes(t.size)}`;
  if (t.status === 'failed') return <span class="error-text">{t.error}</span>;
  if (t.clipboard) return t.incoming ? 'Copied — ready to paste' : 'Copied to the other computer';
  return t.incoming ? 'Saved to Downloads' : 'Delivered';
}

export function TransferList({
  items,
  cancel,
  clear,
}: {
  items: readonly TransferItem[];
  cancel: (id: number) => void;
  clear: () => void;
}) {
  if (items.length === 0) return null;
  const anyFinished = items.some((t) => t.status !== 'active');
  return (
    <div class="transfers">
      <div class="transfers-head">
        <span>Transfers</span>
        {anyFinished && (
          <button type="button" class="link-inline" onClick={clear}>
            Clear finished
          </button>
        )}
      </div>
      {items.map((t) => {
        const pct = percentOf(t.bytes, t.size);
        return (
          <div class={`transfer ${t.status}`} key={t.id} data-id={t.id}>
            <span class="transfer-dir" title={t.incoming ? 'Received' : 'Sent'}>
              {t.incoming ? '↓' : '↑'}
            </span>
            <div class="transfer-main">
              <div class="transfer-name" title={t.name}>
                {t.name}
              </div>
              {t.status === 'active' && (
                <div class="bar" role="progressbar" aria-label={`${pct}%`} aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
                  <div style={{ width: `${pct}%` }} />
                </div>
              )}
              <div class="small muted">{detail(t)}</div>
            </div>
            {t.status === 'active' && (
              <button type="button" class="ghost small-btn" title="Cancel" onClick={() => cancel(t.id)}>
                ✕
              </button>
            )}
            {t.status === 'done' && t.incoming && !t.clipboard && t.savedAs && (
              <button type="button" class="link-inline" onClick={() => revealPath(t.savedAs as string).catch(() => {})}>
                Show in folder
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}

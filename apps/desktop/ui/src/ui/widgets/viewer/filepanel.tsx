import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../../../bridge.ts';
import { cancelTransfer, downloadRemote, listRemoteDir } from '../../../commands.ts';
import { formatBytes, lastPieceOf } from '../../../logic/format.ts';
import type { TransferItem } from '../../../logic/transfers.ts';
import { openDialog } from '../../../services.ts';
import type { RemoteListing } from '../../../types.ts';
import { TransferList } from '../transfers.tsx';

/** Browsing the partner's folders, downloads, and sending by picker; fresh at every opening. */
export function FilePanel({
  tab,
  peer,
  upload,
  dropping,
  transfers,
  onPending,
  onClear,
  onClose,
}: {
  tab: number;
  peer: string;
  upload: (paths: string[]) => void;
  dropping: boolean;
  transfers: readonly TransferItem[];
  onPending: (id: number, name: string, incoming: boolean) => void;
  onClear: () => void;
  onClose: () => void;
}) {
  const [listing, setListing] = useState<RemoteListing | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());

  const load = async (path: string) => {
    setLoading(true);
    setError(null);
    try {
      const next = await listRemoteDir(tab, path);
      setListing(next);
      setSelection(new Set());
    } catch (err) {
      setError(errorText(err));
    } finally {
      setLoading(false);
    }
  };
  useEffect(() => {
    void load('');
  }, []);

  const download = async (paths: string[]) => {
    if (paths.length === 0) return;
    try {
      const ids = await downloadRemote(tab, paths);
      ids.forEach((id, i) => onPending(id, lastPieceOf(paths[i] ?? ''), true));
      setSelection(new Set());
    } catch (err) {
      setError(errorText(err));
    }
  };

  const pick = async (directory: boolean) => {
    try {
      const paths = await openDialog({
        multiple: true,
        directory,
        title: directory ? `Send folders to ${peer}` : `Send files to ${peer}`,
      });
      if (paths && paths.length > 0) upload(paths);
    } catch (err) {
      setError(errorText(err));
    }
  };

  const toggle = (path: string) => {
    const next = new Set(selection);
    if (next.has(path)) next.delete(path);
    else next.add(path);
    setSelection(next);
  };

  const atStart = !listing || listing.path === '';
  const entries = listing?.entries ?? [];
  return (
    <aside class={dropping ? 'file-panel dropping' : 'file-panel'} aria-label="Files">
      <div class="file-panel-head">
        <span>Files</span>
        <span class="spacer" />
        <button type="button" class="primary" title={`Send files from this computer to ${peer}`} onClick={() => void pick(false)}>
          ↑ Send files…
        </button>
        <button type="button" title={`Send whole folders to ${peer}`} onClick={() => void pick(true)}>
          ↑ Folder…
        </button>
        <button type="button" class="ghost small-btn" title="Close" onClick={onClose}>
          ✕
        </button>
      </div>
      <div class="file-path">
        <button
          type="button"
          class="ghost small-btn"
          title="Up"
          disabled={loading || atStart}
          onClick={() => void load(listing?.parent ?? '')}
        >
          ↑
        </button>
        <button type="button" class="ghost small-btn" title="Starting places" disabled={loading || atStart} onClick={() => void load('')}>
          ⌂
        </button>
        {atStart ? (
          <span class="path-text">{peer}</span>
        ) : (
          <span class="path-text small mono" title={listing?.path}>
            {listing?.path}
          </span>
        )}
      </div>
      <div class="file-list" role="listbox" aria-multiselectable="true" aria-label={`Files on ${peer}`}>
        {loading && <p class="muted small">Loading…</p>}
        {error && <p class="status error">{error}</p>}
        {!loading &&
          entries.map((e) => {
            const selected = selection.has(e.path);
            return (
              <div
                key={e.path}
                role="option"
                aria-selected={selected}
                class={selected ? 'file-row selected' : 'file-row'}
                title={e.isDir ? 'Open folder' : 'Select · double-click to download'}
                onClick={() => (e.isDir ? void load(e.path) : toggle(e.path))}
                onDblClick={() => {
                  if (!e.isDir) void download([e.path]);
                }}
              >
                <span class="file-icon">{e.isDir ? '📁' : '📄'}</span>
                <span class="file-name">{e.name}</span>
                {!e.isDir && <span class="file-size small muted">{formatBytes(e.size)}</span>}
              </div>
            );
          })}
        {listing && entries.length === 0 && !error && !loading && <p class="muted small">This folder is empty</p>}
      </div>
      <div class="file-actions">
        <span class="small muted">{selection.size > 0 ? `${selection.size} selected` : 'Select files to download'}</span>
        <button type="button" class="primary" disabled={selection.size === 0} onClick={() => void download([...selection])}>
          ↓ Download
        </button>
      </div>
      <p class="small muted">
        Drop files or folders on the remote screen to send them. Received files go to the Downloads folder.
      </p>
      <TransferList items={transfers} cancel={(id) => void cancelTransfer(tab, id).catch(() => {})} clear={onClear} />
      {dropping && <div class="file-drop">Drop to send to {peer}</div>}
    </aside>
  );
}

import { useEffect, useRef, useState } from 'preact/hooks';
import { appInfo, disconnect } from '../../commands.ts';
import type { AppInfo } from '../../types.ts';
import {
  addTab,
  closeTab,
  emptyWorkspace,
  peerLabel,
  sessionClosed,
  type Workspace as WorkspaceState,
  type WorkspaceActions,
} from '../../logic/workspace.ts';
import { HomePage } from './home.tsx';
import { TabPage } from './tabpage.tsx';

/** The root of the main window: the tab bar and tab pages while tabs exist, and the home page. */
export function Workspace() {
  const store = useRef<WorkspaceState>(emptyWorkspace);
  const [, redraw] = useState(0);
  const ws = store.current;
  // A device that cannot host (a phone) gets the one-column layout and the mobile viewer.
  const [app, setApp] = useState<AppInfo | null>(null);
  useEffect(() => {
    appInfo().then(setApp, () => {});
  }, []);
  const mobile = app?.canHost === false;
  const android = app?.platform === 'android';

  const actions = useRef<WorkspaceActions | null>(null);
  if (!actions.current) {
    const apply = (next: WorkspaceState) => {
      if (next === store.current) return;
      // A removed tab's viewer may still hang on its bus; packets for it now go nowhere.
      for (const r of store.current.tabs) if (!next.tabs.includes(r)) r.bus.video = () => {};
      store.current = next;
      redraw((n) => n + 1);
    };
    actions.current = {
      setStatus: (status) => apply({ ...store.current, status }),
      addTab: (record) => apply(addTab(store.current, record)),
      show: (tab) => apply({ ...store.current, shown: tab }),
      close: (tab) => {
        const { ws: next, record } = closeTab(store.current, tab);
        apply(next);
        if (record) disconnect(tab).catch(() => {});
      },
      sessionEnded: (tab, reason) => {
        const { ws: next, restart } = sessionClosed(store.current, tab, reason);
        apply(next);
        return restart;
      },
      findTab: (target) => store.current.tabs.find((r) => r.target === target),
    };
  }
  const act = actions.current;
  const hasTabs = ws.tabs.length > 0;

  return (
    <div class={`${hasTabs ? 'workspace' : 'single'}${mobile ? ' mobile' : ''}`}>
      {hasTabs && (
        <nav class="tabbar" role="tablist" aria-label="Sessions">
          <button
            type="button"
            role="tab"
            class={ws.shown === null ? 'tab new selected' : 'tab new'}
            aria-selected={ws.shown === null}
            title="Connect to another computer"
            onClick={() => act.show(null)}
          >
            <svg class="icon" width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
              <path d="M6 1v10M1 6h10" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" fill="none" />
            </svg>
            New
          </button>
          {ws.tabs.map((r) => {
            const selected = ws.shown === r.session.tab;
            const name = peerLabel(r);
            return (
              <div class={selected ? 'tab selected' : 'tab'} key={r.session.tab}>
                <button
                  type="button"
                  role="tab"
                  class="tab-name"
                  aria-selected={selected}
                  title={`${name} (${r.session.peerOs})`}
                  onClick={() => act.show(r.session.tab)}
                >
                  {name}
                </button>
                <button
                  type="button"
                  class="tab-close"
                  title="Disconnect"
                  aria-label={`Disconnect from ${name}`}
                  onClick={() => act.close(r.session.tab)}
                >
                  ×
                </button>
              </div>
            );
          })}
        </nav>
      )}
      {ws.tabs.map((r) => (
        <TabPage
          key={r.session.tab}
          record={r}
          hidden={ws.shown !== r.session.tab}
          mobile={mobile}
          android={android}
          onClose={() => act.close(r.session.tab)}
        />
      ))}
      <HomePage hidden={ws.shown !== null} status={ws.status} actions={act} mobile={mobile} />
    </div>
  );
}

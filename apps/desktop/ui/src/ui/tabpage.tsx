import { useEffect, useRef, useState } from 'preact/hooks';
import { cancelTransfer, sendChat, tabCallActions } from '../commands.ts';
import { applyCallEvent, initialCallState, type CallState } from '../logic/call.ts';
import { addChatLine, type ChatLine } from '../logic/chat.ts';
import { applyTransferEvent, clearFinished, type TransferItem } from '../logic/transfers.ts';
import { peerLabel, type TabRecord } from '../logic/workspace.ts';
import type { SessionEvent } from '../types.ts';
import { CallBar } from './callbar.tsx';
import { ChatPanel } from './chat.tsx';
import { TransferList } from './transfers.tsx';

const INFO_MS = 6000;

/** One open session: kept drawn while hidden so its state lives as long as the tab. */
export function TabPage({
  record,
  hidden,
  mobile,
  android,
  onClose,
}: {
  record: TabRecord;
  hidden: boolean;
  mobile: boolean;
  android: boolean;
  onClose: () => void;
}) {
  const tab = record.session.tab;
  const peer = peerLabel(record);
  const [notice, setNotice] = useState<string | null>(null);
  const [info, setInfo] = useState<{ text: string; at: number } | null>(null);
  const [fileAccess, setFileAccess] = useState(true);
  const [privacy, setPrivacy] = useState(false);
  const [call, setCall] = useState<CallState>(initialCallState);
  const [chat, setChat] = useState<ChatLine[]>([]);
  const [transfers, setTransfers] = useState<TransferItem[]>([]);
  const [chatOpen, setChatOpen] = useState(false);
  const [unread, setUnread] = useState(0);
  const chatOpenRef = useRef(chatOpen);
  chatOpenRef.current = chatOpen;
  const stage = useRef<HTMLDivElement>(null);
  const actions = useRef(tabCallActions(tab)).current;

  const say = (text: string) => setInfo({ text, at: Date.now() });

  useEffect(
    () =>
      record.bus.listen((e: SessionEvent) => {
        switch (e.kind) {
          case 'notice':
            setNotice(e.text);
            break;
          case 'transfer':
            setTransfers((list) => applyTransferEvent(list, e.transfer));
            break;
          case 'fileAccess':
            setFileAccess(e.allowed);
            say(e.allowed ? 'Your partner allowed file access again' : 'Your partner turned off file access');
            break;
          case 'info':
            say(e.text);
            break;
          case 'cursor':
            // The viewer draws the partner's pointer; nothing else uses it.
            break;
          case 'chat':
            setChat((lines) => addChatLine(lines, false, e.text));
            if (!chatOpenRef.current) setUnread((n) => n + 1);
            break;
          case 'privacy':
            setPrivacy(e.on);
            break;
          case 'peerMic':
          case 'recording':
            setCall((s) => applyCallEvent(s, e));
            break;
          default:
            break;
        }
      }),
    [record],
  );

  useEffect(() => {
    if (!info) return;
    const timer = setTimeout(() => setInfo((cur) => (cur === info ? null : cur)), INFO_MS);
    return () => clearTimeout(timer);
  }, [info]);

  const send = async (text: string) => {
    await sendChat(tab, text);
    setChat((lines) => addChatLine(lines, true, text));
  };

  const display = record.session.displays.find((d) => d.id === record.session.activeDisplay);

  return (
    <section class="tab-page" hidden={hidden} aria-label={`Session with ${peer}`} data-tab={tab}>
      <div class="toolbar">
        <span class="peer-name">{peer}</span>
        <span class="muted small">
          {record.session.peerOs}
          {record.session.relayed ? ' · relayed' : ''}
          {record.session.controlAllowed ? '' : ' · view only'}
        </span>
        <CallBar
          call={call}
          update={setCall}
          actions={actions}
          peer={record.session.peerName}
          mobile={mobile}
          android={android}
          onError={say}
        />
        <span class="spacer" />
        {privacy && <span class="pill on">Privacy mode</span>}
        {!fileAccess && <span class="pill">Files off</span>}
        {record.session.chat && (
          <button
            type="button"
            class={chatOpen ? 'active' : ''}
            aria-pressed={chatOpen}
            onClick={() => {
              setChatOpen(!chatOpen);
              setUnread(0);
            }}
          >
            Chat{unread > 0 ? ` (${unread})` : ''}
          </button>
        )}
        <button type="button" class="danger" onClick={onClose}>
          Disconnect
        </button>
      </div>
      <div class="tab-body">
        <div class="stage" ref={stage} tabIndex={0}>
          <p class="muted">
            {display ? `${display.name} · ${display.width} × ${display.height}` : 'No display'}
          </p>
          {notice && <div class="notice">{notice}</div>}
          {info && (
            <div class="toast" role="status" onClick={() => setInfo(null)}>
              {info.text}
            </div>
          )}
        </div>
        {chatOpen && (
          <aside class="file-panel chat-panel">
            <div class="file-panel-head">
              <span>Chat with {peer}</span>
              <button
                type="button"
                class="ghost small-btn"
                title="Close"
                onClick={() => {
                  setChatOpen(false);
                  stage.current?.focus();
                }}
              >
                ✕
              </button>
            </div>
            <ChatPanel lines={chat} peer={peer} send={send} autoFocus />
          </aside>
        )}
      </div>
      <TransferList
        items={transfers}
        cancel={(id) => void cancelTransfer(tab, id).catch(() => {})}
        clear={() => setTransfers((list) => clearFinished(list))}
      />
    </section>
  );
}

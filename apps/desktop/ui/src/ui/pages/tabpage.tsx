import { useEffect, useRef, useState } from 'preact/hooks';
import { sendChat, tabCallActions } from '../../commands.ts';
import { applyCallEvent, initialCallState, type CallState } from '../../logic/call.ts';
import { addChatLine, type ChatLine } from '../../logic/chat.ts';
import { applyTransferEvent, clearFinished, pendingTransfer, type TransferItem } from '../../logic/transfers.ts';
import { peerLabel, type TabRecord } from '../../logic/workspace.ts';
import type { PictureEvent } from '../../logic/picture.ts';
import type { SessionEvent } from '../../types.ts';
import { SessionViewer, type CursorUpdate } from '../widgets/viewer/viewer.tsx';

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
  const cursor = useRef<(c: CursorUpdate) => void>(() => {});
  const picture = useRef<(e: PictureEvent) => void>(() => {});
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
            cursor.current({ x: e.x, y: e.y, visible: e.visible });
            break;
          case 'chat':
            setChat((lines) => addChatLine(lines, false, e.text));
            break;
          case 'privacy':
            setPrivacy(e.on);
            break;
          case 'picture':
            picture.current(e);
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

  return (
    <section class="tab-page" hidden={hidden} aria-label={`Session with ${peer}`} data-tab={tab}>
      <SessionViewer
        session={record.session}
        active={!hidden}
        bindVideo={(handler) => {
          record.bus.video = handler;
        }}
        bindCursor={(handler) => {
          cursor.current = handler;
        }}
        bindPicture={(handler) => {
          picture.current = handler;
        }}
        notice={notice}
        info={info?.text ?? null}
        onDismissInfo={() => setInfo(null)}
        onDisconnect={onClose}
        mobile={mobile}
        android={android}
        transfers={transfers}
        onTransferPending={(id, name, incoming) => setTransfers((list) => pendingTransfer(list, id, name, incoming))}
        onClearTransfers={() => setTransfers((list) => clearFinished(list))}
        fileAccess={fileAccess}
        call={call}
        updateCall={setCall}
        callActions={actions}
        chat={chat}
        onSendChat={send}
        privacy={privacy}
        onRestart={() => {
          record.restarting = true;
        }}
      />
    </section>
  );
}

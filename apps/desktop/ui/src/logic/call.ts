// The voice call and recording state of a tab or host session, folded from its events.
import type { RecordingDto } from '../types.ts';

export type RecState =
  | null
  | { phase: 'asking'; saveHere: boolean }
  | { phase: 'recording'; savingHere: boolean; since: number };

export type RecResult =
  | null
  | { declined: true }
  | { savedHere: string | null; savedOnPeer: string | null; error: string | null };

export interface CallState {
  micOn: boolean;
  peerMic: boolean;
  rec: RecState;
  request: null | { id: number; saveHere: boolean };
  result: RecResult;
}

export const initialCallState: CallState = { micOn: false, peerMic: false, rec: null, request: null, result: null };

export type CallEvent = { kind: 'peerMic'; on: boolean } | { kind: 'recording'; recording: RecordingDto };

export function applyCallEvent(state: CallState, event: CallEvent, now: number = Date.now()): CallState {
  if (event.kind === 'peerMic') return { ...state, peerMic: event.on };
  const r = event.recording;
  switch (r.kind) {
    case 'requested':
      return { ...state, request: { id: r.id, saveHere: r.saveHere } };
    case 'declined':
      return { ...state, rec: null, result: { declined: true } };
    case 'started':
      return { ...state, request: null, rec: { phase: 'recording', savingHere: r.savingHere, since: now } };
    case 'stopped':
      return { ...state, rec: null, result: { savedHere: r.savedHere, savedOnPeer: r.savedOnPeer, error: r.error } };
    default:
      return state;
  }
}

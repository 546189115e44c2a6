// The event queue of one tab: events that come before the tab page listens wait in a backlog.
import type { SessionEvent } from '../types.ts';

export type Listener = (event: SessionEvent) => void;

export class TabEventBus {
  video: (packet: Uint8Array) => void = () => {};
  private listener: Listener | null = null;
  private backlog: SessionEvent[] = [];

  emit(event: SessionEvent): void {
    if (this.listener) this.listener(event);
    else this.backlog.push(event);
  }

  listen(handler: Listener): () => void {
    this.listener = handler;
    const waiting = this.backlog;
    this.backlog = [];
    for (const event of waiting) handler(event);
    return () => {
      if (this.listener === handler) this.listener = null;
    };
  }

  get pending(): number {
    return this.backlog.length;
  }
}

// The keyboard of a session tab: keys with a physical code go as key codes, so the remote
// computer's layout decides what they type; text that arrives without such a key (an input
// method's composition or commit, a compose sequence, a dead key's result) goes as text, once.
import type { InputDto } from '../types.ts';
import { MODIFIER_CODES, type HeldInput } from './input.ts';

export interface KeyEventLike {
  type: string;
  code: string;
  key: string;
  keyCode: number;
  isComposing: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
}

export interface TextEventLike {
  type: string;
  /** compositionend and input: the text; null for an input without one. */
  data?: string | null;
  inputType?: string;
  isComposing?: boolean;
}

export interface KeyOutcome {
  records: InputDto[];
  /** Whether the page's own handling of the key is to be prevented. */
  prevent: boolean;
  /** The key waits for the text it types; `settle` after the page has handled it. */
  pending?: boolean;
}

// An input method's own key: its text comes with the composition or the commit.
const forInputMethod = (e: KeyEventLike) => e.isComposing || e.keyCode === 229 || e.key === 'Process';

// A key whose `key` is one character ("a", "é", " "), not a named key ("Enter", "Escape").
const typesCharacter = (key: string) => [...key].length === 1;

// Insertions that belong to a composition: its text goes once, at its end.
const COMPOSITION_INPUTS = new Set(['insertCompositionText', 'deleteCompositionText', 'insertFromComposition', 'deleteByComposition']);

export class KeyboardText {
  private composing = false;
  private afterDead = false;
  /** The text of the composition that just ended, which some engines insert once more. */
  private composed: string | null = null;
  /**
   * A character key not yet sent: an input method may have taken it and commit other text with
   * it (WebKitGTK reports a compose sequence's last key as that plain key), which only the text
   * the page inserts for it tells.
   */
  private pending: { code: string; key: string } | null = null;

  constructor(private readonly held: HeldInput) {}

  /** A key down or up on the stage. */
  key(e: KeyEventLike): KeyOutcome {
    const out = this.settle();
    const leave = (): KeyOutcome => ({ records: out, prevent: false });
    if (!e.code || e.code === 'Unidentified') return leave();
    if (e.type === 'keyup') {
      if (!this.held.keys.includes(e.code)) return leave();
      return { records: [...out, ...this.held.key(e.code, false)], prevent: true };
    }
    this.composed = null;
    if (this.composing || forInputMethod(e)) return leave();
    if (e.key === 'Dead') {
      this.afterDead = true;
      return leave();
    }
    if (this.afterDead && !MODIFIER_CODES.has(e.code)) {
      this.afterDead = false;
      // The character the dead key makes with this one comes as text.
      if (typesCharacter(e.key)) return leave();
    }
    if (typesCharacter(e.key) && !e.ctrlKey && !e.metaKey && !e.altKey) {
      this.pending = { code: e.code, key: e.key };
      return { records: out, prevent: false, pending: true };
    }
    return { records: [...out, ...this.held.key(e.code, true)], prevent: true };
  }

  /** A waiting character key that brought no text of its own goes as its code. */
  settle(): InputDto[] {
    const p = this.pending;
    if (!p) return [];
    this.pending = null;
    return this.held.key(p.code, true);
  }

  /** compositionstart, compositionend or input on the stage's text field. */
  text(e: TextEventLike): InputDto[] {
    if (e.type === 'compositionstart') {
      this.composing = true;
      this.composed = null;
      return this.settle();
    }
    if (e.type === 'compositionend') {
      const out = this.settle();
      this.composing = false;
      this.afterDead = false;
      const text = e.data ?? '';
      this.composed = text || null;
      return text ? [...out, { t: 'text', text }] : out;
    }
    if (e.type !== 'input' || this.composing || e.isComposing) return [];
    if (!e.inputType?.startsWith('insert') || COMPOSITION_INPUTS.has(e.inputType) || !e.data) return this.settle();
    const p = this.pending;
    if (p) {
      this.pending = null;
      // The key's own character: the remote computer's layout types it from the code.
      if (e.data === p.key) return this.held.key(p.code, true);
    }
    if (this.composed !== null && e.data === this.composed) {
      this.composed = null;
      return [];
    }
    this.afterDead = false;
    return [{ t: 'text', text: e.data }];
  }

  /** Whether a composition is under way (its field must not be cleared). */
  get inComposition(): boolean {
    return this.composing;
  }

  /** The stage lost the keyboard: a composition or dead key there is abandoned. */
  reset(): InputDto[] {
    this.composing = false;
    this.afterDead = false;
    this.composed = null;
    return this.settle();
  }
}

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
}

const LEAVE: KeyOutcome = { records: [], prevent: false };

// An input method's own key: its text comes with the composition or the commit.
const forInputMethod = (e: KeyEventLike) => e.isComposing || e.keyCode === 229 || e.key === 'Process';

// A key whose `key` is one character ("é", "ü"), not a named key ("Enter", "Escape").
const typesCharacter = (key: string) => [...key].length === 1;

// Insertions that belong to a composition: its text goes once, at its end.
const COMPOSITION_INPUTS = new Set(['insertCompositionText', 'deleteCompositionText', 'insertFromComposition', 'deleteByComposition']);

export class KeyboardText {
  private composing = false;
  private afterDead = false;
  /** The text of the composition that just ended, which some engines insert once more. */
  private composed: string | null = null;

  constructor(private readonly held: HeldInput) {}

  /** A key down or up on the stage. */
  key(e: KeyEventLike): KeyOutcome {
    if (!e.code) return LEAVE;
    if (e.type === 'keyup') {
      if (!this.held.keys.includes(e.code)) return LEAVE;
      return { records: this.held.key(e.code, false), prevent: true };
    }
    this.composed = null;
    if (this.composing || forInputMethod(e)) return LEAVE;
    if (e.key === 'Dead') {
      this.afterDead = true;
      return LEAVE;
    }
    if (this.afterDead && !MODIFIER_CODES.has(e.code)) {
      this.afterDead = false;
      // The character the dead key makes with this one comes as text.
      if (typesCharacter(e.key)) return LEAVE;
    }
    return { records: this.held.key(e.code, true), prevent: true };
  }

  /** compositionstart, compositionend or input on the stage's text field. */
  text(e: TextEventLike): InputDto[] {
    if (e.type === 'compositionstart') {
      this.composing = true;
      this.composed = null;
      return [];
    }
    if (e.type === 'compositionend') {
      this.composing = false;
      this.afterDead = false;
      const text = e.data ?? '';
      this.composed = text || null;
      return text ? [{ t: 'text', text }] : [];
    }
    if (e.type !== 'input' || this.composing || e.isComposing) return [];
    if (!e.inputType?.startsWith('insert') || COMPOSITION_INPUTS.has(e.inputType) || !e.data) return [];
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
  reset(): void {
    this.composing = false;
    this.afterDead = false;
    this.composed = null;
  }
}

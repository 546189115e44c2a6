// Exposes the command layer to page tests; never part of the built program.
import * as commands from '../../src/commands.ts';
import * as bridge from '../../src/bridge.ts';

declare global {
  interface Window {
    tervalon: { commands: typeof commands; bridge: typeof bridge };
  }
}

window.tervalon = { commands, bridge };
document.title = 'harness ready';

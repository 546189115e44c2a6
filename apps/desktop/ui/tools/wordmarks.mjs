// Renders the two wordmark drawings (tools/wordmark*.svg) into the 788x164 transparent PNGs the
// page shows. Run by hand after changing a drawing; the PNGs are committed.
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from '../tests/browser.mjs';

const ui = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const browser = await launch();
try {
  for (const [svg, png] of [
    ['wordmark.svg', 'tervalon-wordmark.png'],
    ['wordmark-dark.svg', 'tervalon-wordmark-dark.png'],
  ]) {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 788, height: 164 });
    await page.setContent(readFileSync(path.join(ui, 'tools', svg), 'utf8'));
    const shot = await page.locator('svg').screenshot({ omitBackground: true });
    writeFileSync(path.join(ui, 'src', 'assets', png), shot);
    await page.close();
  }
} finally {
  await browser.close();
}

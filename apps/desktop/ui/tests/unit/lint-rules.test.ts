import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ESLint } from 'eslint';

// The page's own lint configuration must refuse every raw-HTML sink, string evaluation and use of
// the browser's storage (which would put page values on disk).
test('the lint rules refuse raw-HTML sinks and eval', async () => {
  const eslint = new ESLint({ cwd: process.cwd() });
  const sinks: [string, string][] = [
    ['innerHTML', 'export const f = (e: HTMLElement, s: string) => { e.innerHTML = s; };'],
    ['outerHTML', 'export const f = (e: HTMLElement, s: string) => { e.outerHTML = s; };'],
    ['insertAdjacentHTML', "export const f = (e: HTMLElement, s: string) => e.insertAdjacentHTML('beforeend', s);"],
    ['document.write', 'export const f = (s: string) => document.write(s);'],
    ['dangerouslySetInnerHTML', 'export const F = (p: { s: string }) => <div dangerouslySetInnerHTML={{ __html: p.s }} />;'],
    ['eval', 'export const f = (s: string) => eval(s);'],
    ['Function', "export const f = (s: string) => new Function('x', s);"],
    ['string timer', "export const f = () => setTimeout('go()', 1);"],
    ['localStorage', "export const f = () => localStorage.getItem('k');"],
    ['window.localStorage', "export const f = () => window.localStorage.setItem('k', 'v');"],
    ['sessionStorage', "export const f = () => sessionStorage.getItem('k');"],
    ['indexedDB', "export const f = () => indexedDB.open('k');"],
  ];
  for (const [name, code] of sinks) {
    const [result] = await eslint.lintText(code, { filePath: 'src/ui/sink.tsx' });
    assert.ok(result.errorCount > 0, `${name} passed lint`);
  }
  const [clean] = await eslint.lintText('export const F = (p: { s: string }) => <div title={p.s}>{p.s}</div>;', {
    filePath: 'src/ui/clean.tsx',
  });
  assert.deepEqual(clean.messages, []);
});

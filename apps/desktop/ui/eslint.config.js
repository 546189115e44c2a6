import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import nounsanitized from 'eslint-plugin-no-unsanitized';
import globals from 'globals';

// Raw-HTML sinks are banned outright: every text the page shows goes through JSX, which escapes.
const htmlSinks = [
  { selector: "MemberExpression[property.name=/^(innerHTML|outerHTML)$/]", message: 'No raw-HTML sinks: build nodes with JSX.' },
  { selector: "CallExpression[callee.property.name=/^(insertAdjacentHTML|createContextualFragment)$/]", message: 'No raw-HTML sinks: build nodes with JSX.' },
  { selector: "CallExpression[callee.object.name='document'][callee.property.name=/^(write|writeln)$/]", message: 'No document.write.' },
  { selector: "JSXAttribute[name.name='dangerouslySetInnerHTML']", message: 'No raw-HTML sinks: build nodes with JSX.' },
  { selector: "Property[key.name='dangerouslySetInnerHTML']", message: 'No raw-HTML sinks: build nodes with JSX.' },
];

// The page's engine keeps nothing on disk (its address holds the window's token): what the page
// keeps across runs goes to the program (src/prefs.ts), never to the browser's storage.
const browserStorage = ['localStorage', 'sessionStorage', 'indexedDB'];
const storageUse = [
  { selector: `MemberExpression[property.name=/^(${browserStorage.join('|')})$/]`, message: 'Keep page values through src/prefs.ts.' },
];

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/', '.test-build/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  nounsanitized.configs.recommended,
  {
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.browser },
    },
    rules: {
      'no-restricted-syntax': ['error', ...htmlSinks],
      'no-eval': 'error',
      'no-implied-eval': 'error',
      'no-new-func': 'error',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_' }],
    },
  },
  {
    files: ['src/**/*.{ts,tsx}'],
    rules: {
      'no-restricted-syntax': ['error', ...htmlSinks, ...storageUse],
      'no-restricted-globals': ['error', ...browserStorage.map((name) => ({ name, message: 'Keep page values through src/prefs.ts.' }))],
    },
  },
  {
    files: ['tests/**/*.{js,mjs,ts}', '*.config.{js,ts}', 'tools/**/*.mjs'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);

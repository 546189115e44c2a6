import { render } from 'preact';
import './styles.css';
import { loadPrefs } from './prefs.ts';
import { Root } from './ui/pages/root.tsx';

const root = document.getElementById('root');
// The privacy screen calls nothing: its window may not.
if (location.hash !== '#privacy') void loadPrefs();
if (root) render(<Root fragment={location.hash} />, root);

import { render } from 'preact';
import './styles.css';
import { Root } from './ui/root.tsx';

const root = document.getElementById('root');
if (root) render(<Root fragment={location.hash} />, root);

import { render } from 'preact';
import { App } from './app';
import { startDesktopLayer } from './lib/desktop';
import './styles.css';

render(<App />, document.getElementById('app')!);
// Inside the desktop program: listen for its page events, then report the page ready.
void startDesktopLayer().catch((e) => console.error('desktop layer:', e));

// The app shell: the login gate, the navigation and the page table. A new feature adds its page
// with one entry in PAGES; paths must not contain a dot (the daemon serves index.html for them).
import type { ComponentType } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, onUnauthorized } from './lib/api';
import { useNarrow } from './lib/narrow';
import { linkClick, navigate, usePath } from './lib/router';
import { clearToken, getToken } from './lib/session';
import { AudioSearchPage } from './pages/audio_search';
import { BookmarksPage } from './pages/bookmarks';
import { ContentSearchPage } from './pages/content_index';
import { LauncherPanelPage } from './pages/launcher_panel';
import { ContextSearchPage } from './pages/context_search';
import { DuplicatesPage } from './pages/duplicates';
import { FirstStartGate } from './pages/first_start';
import { LlmChatPage } from './pages/llm_chat';
import { NotYetPage } from './pages/not_yet';
import { QuickLauncherPage } from './pages/quick_launcher';
import { RemoteBrowsePage } from './pages/remote_browse';
import { SearchPage } from './pages/search';
import { SettingsPage } from './pages/settings';
import { SpaceMapPage } from './pages/space_map';
import { VisualSearchPage } from './pages/visual_search';

interface PageEntry {
  path: string;
  title: string;
  component: ComponentType;
  // Pages reached from other pages or windows (the context search) stay out of the navigation.
  inNav: boolean;
}

export const PAGES: PageEntry[] = [
  { path: '/search', title: 'Search', component: SearchPage, inNav: true },
  { path: '/space-map', title: 'Space map', component: SpaceMapPage, inNav: true },
  { path: '/duplicates', title: 'Duplicates', component: DuplicatesPage, inNav: true },
  { path: '/content-search', title: 'Content search', component: ContentSearchPage, inNav: true },
  { path: '/audio-search', title: 'Audio search', component: AudioSearchPage, inNav: true },
  { path: '/quick-launcher', title: 'Quick launcher', component: QuickLauncherPage, inNav: true },
  { path: '/launcher-panel', title: 'Launcher panel', component: LauncherPanelPage, inNav: false },
  { path: '/context-search', title: 'Context search', component: ContextSearchPage, inNav: false },
  { path: '/bookmarks', title: 'Bookmarks', component: BookmarksPage, inNav: true },
  { path: '/visual-search', title: 'Visual search', component: VisualSearchPage, inNav: true },
  { path: '/chat', title: 'Chat', component: LlmChatPage, inNav: true },
  { path: '/settings', title: 'Settings', component: SettingsPage, inNav: true },
  { path: '/remote', title: 'Remote server', component: RemoteBrowsePage, inNav: false },
];

export function App() {
  const path = usePath();
  const [loggedIn, setLoggedIn] = useState(getToken() !== null);
  const [version, setVersion] = useState('');

  useEffect(() => onUnauthorized(() => setLoggedIn(false)), []);
  useEffect(() => {
    api.version().then((v) => setVersion(v.ver), () => setVersion(''));
  }, []);
  useEffect(() => {
    if (path === '/' || path === '/index' || path === '/login') navigate('/search', true);
  }, [path]);

  const narrow = useNarrow();
  const [menuOpen, setMenuOpen] = useState(false);
  const main = useRef<HTMLElement>(null);
  useEffect(() => setMenuOpen(false), [path, narrow]);
  usePageFocus(path, main);

  if (!loggedIn)
    return (
      <main class="gate">
        <FirstStartGate version={version} onLoggedIn={() => setLoggedIn(true)} />
      </main>
    );

  const page = PAGES.find((p) => p.path === path);
  const Page = page?.component;
  // The context-search window is a small tool window of its own: no navigation around it.
  if (path === '/context-search')
    return (
      <main class="context-window">
        <h1 class="visually-hidden">Context search</h1>
        <ContextSearchPage />
      </main>
    );
  // On a narrow window the pages are a menu behind one button that names the page shown, so
  // none of them hides in a strip that scrolls out of sight.
  const navHidden = narrow && !menuOpen;
  return (
    <div class="shell">
      <a class="skip-link" href="#main" onClick={(e) => skipTo(e, main.current)}>
        Skip to the page
      </a>
      <header class="topbar">
        <span class="brand">Vandrelle</span>
        {narrow && (
          <button
            type="button"
            class="nav-toggle"
            aria-expanded={menuOpen}
            aria-controls="pages"
            onClick={() => setMenuOpen(!menuOpen)}
            onKeyDown={(e) => e.key === 'Escape' && setMenuOpen(false)}
          >
            Pages: {page?.title ?? 'none'}
          </button>
        )}
        <nav id="pages" aria-label="Pages" class={narrow ? 'menu' : ''} hidden={navHidden} onKeyDown={(e) => e.key === 'Escape' && setMenuOpen(false)}>
          {PAGES.filter((p) => p.inNav).map((p) => (
            <a
              href={p.path}
              onClick={(e) => {
                // Closed also when the page chosen is the one shown, which is no page change.
                setMenuOpen(false);
                linkClick(e);
              }}
              class={p.path === path ? 'active' : ''}
              aria-current={p.path === path ? 'page' : undefined}
            >
              {p.title}
            </a>
          ))}
        </nav>
        <span class="spacer" />
        {version && <span class="version">v{version}</span>}
        <button
          class="link"
          onClick={() => {
            clearToken();
            setLoggedIn(false);
          }}
        >
          Log out
        </button>
      </header>
      <main id="main" class="page" ref={main} tabIndex={-1}>
        {Page ? <Page /> : <NotYetPage feature={`The page ${path}`} unknown />}
      </main>
    </div>
  );
}

// "Skip to the page": the page's first field when it has one in view, else its heading.
function skipTo(event: Event, main: HTMLElement | null) {
  event.preventDefault();
  if (main) focusPage(main, true);
}

// After a page change the focus leaves the link that was followed (it would stay in the
// navigation): to the page's own field when the page put it there, else to the page's heading,
// so that a screen reader starts reading at the new page.
function usePageFocus(path: string, main: { current: HTMLElement | null }) {
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    // After the page's own effects, which may focus its search field.
    const timer = window.setTimeout(() => {
      if (main.current && !main.current.contains(document.activeElement)) focusPage(main.current, false);
    }, 0);
    return () => window.clearTimeout(timer);
  }, [path]);
}

function focusPage(main: HTMLElement, preferField: boolean) {
  const field = preferField ? main.querySelector<HTMLElement>('input[type="search"], input[autofocus]') : null;
  const heading = main.querySelector<HTMLElement>('h1');
  const target = field ?? heading ?? main;
  if (target === heading && !heading.hasAttribute('tabindex')) heading.setAttribute('tabindex', '-1');
  target.focus();
}

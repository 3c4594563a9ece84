// The app shell: the login gate, the navigation and the page table. A new feature adds its page
// with one entry in PAGES; paths must not contain a dot (the daemon serves index.html for them).
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api, onUnauthorized } from './lib/api';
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

  if (!loggedIn) return <FirstStartGate version={version} onLoggedIn={() => setLoggedIn(true)} />;

  const page = PAGES.find((p) => p.path === path);
  const Page = page?.component;
  // The context-search window is a small tool window of its own: no navigation around it.
  if (path === '/context-search') return <ContextSearchPage />;
  return (
    <div class="shell">
      <header class="topbar">
        <span class="brand">Vandrelle</span>
        <nav>
          {PAGES.filter((p) => p.inNav).map((p) => (
            <a href={p.path} onClick={linkClick} class={p.path === path ? 'active' : ''} aria-current={p.path === path ? 'page' : undefined}>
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
      <main class="page">
        {Page ? <Page /> : <NotYetPage feature={`The page ${path}`} unknown />}
      </main>
    </div>
  );
}

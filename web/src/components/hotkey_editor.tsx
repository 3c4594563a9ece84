// The settings page's hot-key rows to edit: what each row does (a page to open, the same page in
// the file manager's folder, or the context search), its keys, and in plain words what a press
// does. The rows are stored with the other settings; a key the program cannot take, or one an
// earlier row has, stops the store. The programs read their hot keys when they start, so a change
// counts from the next start.
import type { HotKeyItem } from '../lib/types';
import { HOTKEY_ACTIONS, HOTKEY_PAGES, hotkeyProblem, hotkeyPurpose, hotkeyWarning, pageParam, routeOf } from '../lib/hotkeys';

export function HotkeyEditor({
  rows,
  port,
  onChange,
}: {
  rows: HotKeyItem[] | null;
  port: number;
  onChange: (rows: HotKeyItem[]) => void;
}) {
  const list = rows ?? [];
  const update = (index: number, change: Partial<HotKeyItem>) => onChange(list.map((row, i) => (i === index ? { ...row, ...change } : row)));
  const setAction = (index: number, name: string) => {
    const current = routeOf(list[index].param);
    const route = name === 'context_search' ? '/context-search' : current === '/context-search' || current === '/' ? '/search' : current;
    update(index, { name, param: pageParam(route, port) });
  };
  return (
    <fieldset class="hotkey-editor wide">
      <legend>Hot keys</legend>
      <p class="muted">The desktop program takes changed hot keys when it starts again: store the settings, then restart.</p>
      {list.length === 0 && <p class="muted">No hot keys are configured.</p>}
      {list.map((row, index) => {
        const problem = hotkeyProblem(list, index);
        const warning = problem ? '' : hotkeyWarning(row.hot_key);
        const route = routeOf(row.param);
        return (
          <div class="hotkey-row" data-hotkey-row={index}>
            <select aria-label={`Action of hot key ${index + 1}`} value={row.name} onChange={(e) => setAction(index, e.currentTarget.value)}>
              {HOTKEY_ACTIONS.map(([name, title]) => (
                <option value={name}>{title}</option>
              ))}
              {!HOTKEY_ACTIONS.some(([name]) => name === row.name) && <option value={row.name}>{row.name}</option>}
            </select>
            {row.name === 'context_search' ? (
              <span class="muted">the window under the pointer</span>
            ) : (
              <select aria-label={`Page of hot key ${index + 1}`} value={route} onChange={(e) => update(index, { param: pageParam(e.currentTarget.value, port) })}>
                {HOTKEY_PAGES.map(([path, words]) => (
                  <option value={path}>{words}</option>
                ))}
                {!HOTKEY_PAGES.some(([path]) => path === route) && <option value={route}>{route}</option>}
              </select>
            )}
            <input
              aria-label={`Keys of hot key ${index + 1}`}
              value={row.hot_key}
              placeholder="alt+f"
              ref={(input) => input?.setCustomValidity(problem)}
              aria-invalid={problem ? 'true' : undefined}
              onInput={(e) => update(index, { hot_key: e.currentTarget.value })}
            />
            <button type="button" class="link" onClick={() => onChange(list.filter((_, i) => i !== index))}>
              Remove
            </button>
            <p class="hotkey-purpose">{hotkeyPurpose(row)}</p>
            {problem && <p class="error">{problem}</p>}
            {warning && (
              <p class="warning" data-testid="hotkey-warning">
                {warning}
              </p>
            )}
          </div>
        );
      })}
      <button type="button" onClick={() => onChange([...list, { name: 'default_page', hot_key: '', param: pageParam('/search', port) }])}>
        Add a hot key
      </button>
    </fieldset>
  );
}

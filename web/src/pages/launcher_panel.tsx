// The launcher panel: the user's named groups of items (paths with optional display names), kept by
// the server in its groups file with one 128 px icon per item, so every device shows the same
// panel. Groups are added and removed here; a click on an item opens it, and each item has the
// actions every result row has.
import { useEffect, useState } from 'preact/hooks';
import { HitActions, useHitActionSet } from '../components/hit_actions';
import { launcherApi } from '../lib/api';
import type { LauncherGroup, LauncherGroups, LauncherItem } from '../lib/types';
import { Notice } from '../components/notice';

const itemPath = (item: LauncherItem) => (typeof item === 'string' ? item : item.path);
const itemName = (item: LauncherItem) => {
  if (typeof item !== 'string' && item.name) return item.name;
  const parts = itemPath(item).split(/[\\/]/).filter((p) => p);
  return parts[parts.length - 1] ?? itemPath(item);
};

// One item per line: a path, or a path, a tab or " | ", and a display name.
function parseItems(text: string): LauncherItem[] {
  return text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line)
    .map((line) => {
      const cut = line.match(/^(.*?)(?:\t| \| )(.*)$/);
      return cut ? { path: cut[1].trim(), name: cut[2].trim() } : line;
    });
}

export function LauncherPanelPage() {
  const [data, setData] = useState<LauncherGroups | null>(null);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [name, setName] = useState('');
  const [items, setItems] = useState('');
  const [busy, setBusy] = useState(false);

  const load = () => launcherApi.getGroups().then(setData, (e: Error) => setError(e.message));
  useEffect(() => {
    load();
  }, []);

  const save = async (groups: LauncherGroup[]) => {
    setBusy(true);
    setError('');
    try {
      await launcherApi.saveGroups(groups);
      await load();
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  const actions = useHitActionSet(setNotice);
  const hitOf = (item: LauncherItem) => ({ full_path: itemPath(item), name: itemName(item), is_local: true });

  return (
    <div class="launcher-panel">
      <h1>Launcher groups</h1>
      <Notice notice={notice} error={error} />
      {data?.groups.length === 0 && <p>No groups yet.</p>}
      {data?.groups.map((group, g) => (
        <section class="launcher-group" aria-label={group.name}>
          <header>
            <h2>{group.name}</h2>
            <button disabled={busy} onClick={() => save(data.groups.filter((_, i) => i !== g))} aria-label={`Remove ${group.name}`}>
              Remove
            </button>
          </header>
          <ul>
            {group.items.map((item) => {
              const icon = data.icons[itemPath(item)];
              return (
                <li>
                  <button
                    class="launcher-item"
                    title={itemPath(item)}
                    onClick={() => actions.open(hitOf(item))}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter' && e.ctrlKey) {
                        e.preventDefault();
                        actions.reveal(hitOf(item));
                      }
                    }}
                  >
                    {icon ? <img src={`data:image/png;base64,${icon.icon_base64}`} width={64} height={64} alt="" /> : <span class="no-icon" />}
                    <span>{itemName(item)}</span>
                  </button>
                  <HitActions hit={hitOf(item)} actions={actions} notify={setNotice} compact />
                </li>
              );
            })}
          </ul>
        </section>
      ))}
      <form
        class="launcher-add"
        onSubmit={(e) => {
          e.preventDefault();
          const list = parseItems(items);
          if (!name.trim() || list.length === 0 || !data) return setError('A group needs a name and at least one path.');
          save([...data.groups, { name: name.trim(), items: list }]).then(() => {
            setName('');
            setItems('');
          });
        }}
      >
        <h2>Add a group</h2>
        <label>
          Group name <input value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <label>
          Items, one path per line (a display name after " | ")
          <textarea rows={4} value={items} onInput={(e) => setItems(e.currentTarget.value)} />
        </label>
        <button type="submit" disabled={busy}>
          Add group
        </button>
      </form>
    </div>
  );
}

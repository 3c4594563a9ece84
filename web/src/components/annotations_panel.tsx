// Pins and colour groups: the annotations switch, the groups with their colours, and the form
// that creates a group. The state is reloaded after every change, since the create route does
// not return the new group's id.
import { useState } from 'preact/hooks';
import { api } from '../lib/api';
import type { AnnotationState } from '../lib/types';
import { Notice } from './notice';

export const DEFAULT_GROUP_COLOR = '#409EFF';

export function AnnotationsPanel({ state, onChanged }: { state: AnnotationState | null; onChanged: () => void }) {
  const [name, setName] = useState('');
  const [color, setColor] = useState(DEFAULT_GROUP_COLOR);
  const [error, setError] = useState('');

  const run = async (action: () => Promise<unknown>) => {
    setError('');
    try {
      await action();
    } catch (e) {
      setError((e as Error).message);
    }
    onChanged();
  };

  if (!state) return null;
  return (
    <section class="annotations" aria-label="Pins and groups">
      <label>
        <input type="checkbox" checked={state.enabled} onChange={(e) => run(() => api.setAnnotationsEnabled(e.currentTarget.checked))} />
        Pins and colour groups
      </label>
      <span class="muted">
        {' '}
        {state.pinned_entries} pinned, {state.grouped_entries} grouped
        {state.unresolved_entries > 0 ? `, ${state.unresolved_entries} not found` : ''}
      </span>
      <ul class="groups">
        {state.groups.map((g) => (
          <li>
            <span class="swatch" style={{ background: g.color }} />
            {g.name}
            <button class="link" title={`Delete the group ${g.name}`} onClick={() => run(() => api.deleteGroup(g.id))}>
              ✕
            </button>
          </li>
        ))}
      </ul>
      <form
        class="group-form"
        onSubmit={(e) => {
          e.preventDefault();
          run(async () => {
            await api.createGroup(name, color.trim() === '' ? DEFAULT_GROUP_COLOR : color);
            setName('');
            setColor(DEFAULT_GROUP_COLOR);
          });
        }}
      >
        <input aria-label="Group name" placeholder="New group" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        <input aria-label="Group colour" class="color-text" value={color} onInput={(e) => setColor(e.currentTarget.value)} />
        <input
          type="color"
          aria-label="Pick the group colour"
          value={/^#[0-9a-fA-F]{6}$/.test(color) ? color : DEFAULT_GROUP_COLOR}
          onInput={(e) => setColor(e.currentTarget.value.toUpperCase())}
        />
        <button type="submit">Add group</button>
      </form>
      <Notice error={error} />
    </section>
  );
}

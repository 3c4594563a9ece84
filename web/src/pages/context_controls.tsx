// The captured window's controls and the control scopes under the pointer, on the context-search
// page: the controls listed with their role, the scopes (lists, trees, tables and grids by name,
// anything else as a region) with their rows, a note for a scope that was read only in part, and
// the whole window when no scope was found. A row can be focused in the captured window or shown on
// screen.
import { useEffect, useState } from 'preact/hooks';
import type { DesktopBridge } from '../lib/desktop';
import { Notice } from '../components/notice';

export interface ContextElement {
  id: string;
  name: string;
  role: string;
  description: string;
  path: string;
  bounds: { x: number; y: number; width: number; height: number } | null;
  focusable: boolean;
}

type Status = 'deferred' | 'pending' | 'ready' | 'unavailable' | 'failed';

interface ControlsInspection {
  kind: 'controls';
  status: Status;
  rows: ContextElement[];
  message: string | null;
}

export interface ControlScope {
  id: string;
  control_id: string;
  name: string;
  role: string;
  inferred: boolean;
  bounds: { x: number; y: number; width: number; height: number } | null;
  status: Status;
  partial: boolean;
}

export interface ControlScopeReply {
  session_id: string;
  status: Status;
  message: string | null;
  scopes: ControlScope[];
  scope_id: string | null;
  rows: ContextElement[];
}

// The inspection of the captured window (its controls, the lists under the pointer, its recognised
// text) walks that window's accessibility tree and runs the text recogniser: started once the user
// has not typed for this long, it leaves a folder or file picked at once to reach the dialog without
// waiting behind it.
export const INSPECTION_DELAY_MS = 1500;

export const PARTIAL_NOTE =
  'Only some components were read. The time or item limit was reached, or the application did not provide all components.';

const NAMED_KINDS: Record<string, string> = {
  list: 'List',
  'list box': 'List',
  'description list': 'List',
  tree: 'Tree',
  table: 'Table',
  'tree table': 'Table',
  grid: 'Grid',
};

// "List: Files", "Table: Downloads", else "Region: …" (inferred groups and other containers).
export function scopeLabel(scope: ControlScope): string {
  const kind = scope.inferred ? undefined : NAMED_KINDS[scope.role.toLowerCase()];
  const name = scope.name.trim() || 'unnamed';
  return `${kind ?? 'Region'}: ${name}`;
}

function errorText(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e);
  return text.startsWith('CONTEXT_TARGET_FAILED: ') ? text.slice('CONTEXT_TARGET_FAILED: '.length) : text;
}

// The scope lookup's reasons as sentences.
const SCOPE_REASONS: Record<string, string> = {
  pointer_unavailable: 'The pointer position could not be read.',
  pointer_outside_window: 'The pointer was not over the captured window.',
  scope_ancestry_unavailable: 'The window did not tell which list or table is under the pointer.',
  scope_cache_limit: 'The window has more parts than are looked through.',
  no_suitable_container: '',
};

// A message of the scope lookup as a person reads it: a known reason code becomes its sentence
// (none for the one the whole-window sentence already says), any other text stays as it is.
export function scopeReason(message: string | null): string {
  if (!message) return '';
  return SCOPE_REASONS[message] ?? message;
}

// How a row reads: its name, else its description; rows with neither say nothing a person can
// use and are counted instead of listed.
function rowLabel(row: ContextElement): string {
  return row.name.trim() || row.description.trim();
}

function ElementRows({
  label,
  rows,
  onFocus,
  onShow,
  chosen,
}: {
  label: string;
  rows: ContextElement[];
  onFocus: (row: ContextElement) => void;
  onShow: (row: ContextElement) => void;
  chosen: string | null;
}) {
  const named = rows.filter((row) => rowLabel(row) !== '');
  const unnamed = rows.length - named.length;
  return (
    <>
      <ul class="context-rows" aria-label={label}>
        {named.map((row) => (
          <li class={chosen === row.id ? 'selected' : ''}>
            <span class="context-control-name">{rowLabel(row)}</span> <span class="muted">({row.role})</span>{' '}
            <button class="link" onClick={() => onFocus(row)} disabled={!row.focusable} aria-label={`Focus ${rowLabel(row)}`}>
              Focus
            </button>{' '}
            <button class="link" onClick={() => onShow(row)} disabled={!row.bounds} aria-label={`Show ${rowLabel(row)} on screen`}>
              Show
            </button>
          </li>
        ))}
      </ul>
      {unnamed > 0 && (
        <p class="muted">
          {unnamed === 1 ? '1 part without a name is not listed.' : `${unnamed} parts without a name are not listed.`}
        </p>
      )}
    </>
  );
}

// `active`: the page has let the inspection start (see INSPECTION_DELAY_MS); until then the panel
// only says that it will read the window.
export function ContextControlsPanel({ bridge, sessionId, active = true }: { bridge: DesktopBridge; sessionId: string; active?: boolean }) {
  const [controls, setControls] = useState<ControlsInspection | null>(null);
  const [scopes, setScopes] = useState<ControlScopeReply | null>(null);
  const [scopeError, setScopeError] = useState('');
  const [error, setError] = useState('');
  const [chosen, setChosen] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setControls({ kind: 'controls', status: 'pending', rows: [], message: null });
    setScopes(null);
    setScopeError('');
    if (!active) return;
    bridge.invoke<ControlsInspection>('get_context_inspection', { session_id: sessionId, kind: 'controls' }).then(
      (part) => live && setControls(part),
      (e) => live && setControls({ kind: 'controls', status: 'failed', rows: [], message: errorText(e) }),
    );
    bridge.invoke<ControlScopeReply>('get_context_control_scope', { session_id: sessionId, scope_id: null }).then(
      (reply) => live && reply && setScopes(reply),
      (e) => live && setScopeError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [sessionId, active]);

  const pickScope = (id: string) => {
    setScopeError('');
    bridge.invoke<ControlScopeReply>('get_context_control_scope', { session_id: sessionId, scope_id: id }).then(setScopes, (e) =>
      setScopeError(errorText(e)),
    );
  };

  const focus = (row: ContextElement) => {
    setError('');
    setChosen(row.id);
    bridge.invoke('focus_context_element', { session_id: sessionId, item_id: row.id, keep_open: true }).catch((e) => setError(errorText(e)));
  };
  const show = (row: ContextElement) => {
    setError('');
    setChosen(row.id);
    bridge
      .invoke('highlight_context_element', { session_id: sessionId, item_id: row.id, keep_open: true, activate_target: true })
      .catch((e) => setError(errorText(e)));
  };

  const current = scopes?.scopes.find((s) => s.id === scopes.scope_id) ?? null;
  return (
    <div class="context-controls">
      <Notice error={error} />
      <h3>Scope under the pointer</h3>
      {!scopes && !scopeError && (
        <p class="muted" role="status">
          Looking for lists and tables under the pointer…
        </p>
      )}
      {scopeError && <p class="muted">{scopeReason(scopeError)}</p>}
      {scopes && scopes.scopes.length === 0 && (
        <p class="muted" aria-label="Whole window">
          No list, tree or table was found under the pointer: the whole window is searched.
          {scopeReason(scopes.message) && <span> {scopeReason(scopes.message)}</span>}
        </p>
      )}
      {scopes && scopes.scopes.length > 0 && (
        <>
          <div class="context-scopes" role="tablist" aria-label="Scopes">
            {scopes.scopes.map((scope) => (
              <button role="tab" aria-selected={scope.id === scopes.scope_id} onClick={() => pickScope(scope.id)}>
                {scopeLabel(scope)}
              </button>
            ))}
          </div>
          {current?.partial && <p class="muted">{PARTIAL_NOTE}</p>}
          {scopes.status === 'pending' && <p class="muted">Reading the rows…</p>}
          {(scopes.status === 'failed' || scopes.status === 'unavailable') && (
            <p class="muted">{scopeReason(scopes.message) || 'The rows could not be read.'}</p>
          )}
          <ElementRows label="Scope rows" rows={scopes.rows} onFocus={focus} onShow={show} chosen={chosen} />
        </>
      )}
      <h3>Controls of the window</h3>
      {controls?.status === 'pending' && (
        <p class="muted" role="status">
          Reading the window's controls…
        </p>
      )}
      {controls && controls.status !== 'pending' && controls.status !== 'ready' && (
        <p class="muted">{controls.message ?? 'The controls could not be read.'}</p>
      )}
      {controls?.status === 'ready' && controls.rows.length === 0 && <p class="muted">This window shows no controls.</p>}
      {controls && <ElementRows label="Controls" rows={controls.rows} onFocus={focus} onShow={show} chosen={chosen} />}
    </div>
  );
}

// The quick launcher: type to find programs, desktop entries and files, launchable things first,
// each row with its icon and the actions every result row has; Enter (or a double click) opens
// the selected row with its default application, Ctrl+Enter shows it in the file manager, arrows
// move the selection.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Highlighted } from '../components/highlighted';
import { ResultList, type Column } from '../components/result_list';
import { RowIcon } from '../components/row_icon';
import { HitActions, useHitActionSet } from '../components/hit_actions';
import { launcherApi } from '../lib/api';
import { linkClick } from '../lib/router';
import type { SearchResultItem } from '../lib/types';
import { Notice } from '../components/notice';

export function QuickLauncherPage() {
  const [text, setText] = useState('');
  const [selected, setSelected] = useState(-1);
  const [notice, setNotice] = useState('');
  const input = useRef<HTMLInputElement>(null);
  const handle = useRef({ total: 0, row: (_i: number) => undefined as SearchResultItem | undefined }).current;

  useEffect(() => input.current?.focus(), []);
  useEffect(() => setSelected(text ? 0 : -1), [text]);

  const fetchPage = useMemo(
    () => (text ? (start: number, end: number, signal: AbortSignal) => launcherApi.quickLauncher(text, start, end, signal) : null),
    [text],
  );

  const actions = useHitActionSet(setNotice);
  const open = (row: SearchResultItem, reveal = false) => {
    setNotice('');
    actions.activate(row, reveal);
  };

  const onKey = (e: KeyboardEvent) => {
    const step = { ArrowDown: 1, ArrowUp: -1 }[e.key];
    if (step !== undefined && handle.total > 0) {
      e.preventDefault();
      setSelected((s) => Math.max(0, Math.min(handle.total - 1, s + step)));
    } else if (e.key === 'Enter' && selected >= 0) {
      const row = handle.row(selected);
      if (row) {
        e.preventDefault();
        open(row, e.ctrlKey);
      }
    }
  };

  const columns: Column<SearchResultItem, 'modified'>[] = [
    {
      id: 'name',
      title: 'Name',
      className: 'c-name',
      render: (row) => (
        <>
          <span class="kind">
            <RowIcon row={row} />
          </span>
          <span class="name-text">
            <Highlighted text={row.name} ranges={row.hl?.name} />
          </span>
        </>
      ),
    },
    {
      id: 'path',
      title: 'Path',
      className: 'c-path',
      render: (row) => (
        <bdi>
          <Highlighted text={row.full_path} ranges={row.hl?.full_path} />
        </bdi>
      ),
    },
    { id: 'do', title: '', className: 'c-do', render: (row) => <HitActions hit={row} actions={actions} notify={setNotice} compact /> },
  ];

  return (
    <div class="search-page quick-launcher">
      <h1 class="visually-hidden">Quick launcher</h1>
      <div class="search-bar">
        <input
          ref={input}
          class="search-input"
          type="search"
          aria-label="Launch"
          placeholder="Type a program, a desktop entry or a file to open"
          value={text}
          onInput={(e) => setText(e.currentTarget.value)}
          onKeyDown={onKey}
        />
        <a href="/launcher-panel" onClick={linkClick}>
          Launcher groups
        </a>
      </div>
      <Notice notice={notice} />
      <ResultList<SearchResultItem, 'modified'>
        queryKey={text}
        timingKey={text}
        fetchPage={fetchPage}
        columns={columns}
        sortKey="modified"
        sortAsc={false}
        onSort={() => undefined}
        selected={selected}
        onSelect={setSelected}
        onActivate={(row, reveal) => open(row, reveal)}
        handle={handle}
        label="Launch results"
      />
    </div>
  );
}

// The shared result list: column headers that sort, a virtual list of rows fetched page by page,
// the total, a progress bar while a page is on its way, and the error text of a failed request.
// Pages with other row kinds (content search, launcher) give their own columns and fetcher.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect } from 'preact/hooks';
import { useNarrow } from '../lib/narrow';
import { notePainted } from '../lib/perf';
import { countOf } from '../lib/units';
import { DetailsToggle } from './notice';
import { usePagedResults, type PageFetcher } from './paged_results';
import { VirtualList } from './virtual_list';

export const ROW_HEIGHT = 30;
// On a narrow window a row stacks its cells (name, path, details, actions) in three lines.
export const NARROW_ROW_HEIGHT = 76;

export interface Column<Row, SortKey extends string> {
  id: string;
  title: string;
  // The sort key that a click on the header selects; columns without one do not sort.
  sortKey?: SortKey;
  className: string;
  render: (row: Row) => ComponentChildren;
}

export interface ResultListProps<Row, SortKey extends string> {
  queryKey: string;
  // The text that the paint timing is keyed by (the typed query).
  timingKey: string;
  fetchPage: PageFetcher<Row> | null;
  columns: Column<Row, SortKey>[];
  sortKey: SortKey;
  sortAsc: boolean;
  onSort: (key: SortKey, asc: boolean) => void;
  selected: number;
  onSelect: (index: number) => void;
  onActivate: (row: Row, reveal: boolean) => void;
  rowClass?: (row: Row) => string;
  // Filled by the list so the page's keyboard handling can reach rows and the total.
  handle?: { total: number; row: (i: number) => Row | undefined };
  label: string;
  // The search as typed cannot run: the rows shown are those of the last search that could.
  stale?: boolean;
}

export function ResultList<Row, SortKey extends string>(props: ResultListProps<Row, SortKey>) {
  const results = usePagedResults<Row>(props.queryKey, props.fetchPage);
  const total = results.total ?? 0;
  if (props.handle) {
    props.handle.total = total;
    props.handle.row = results.row;
  }
  const firstRow = results.row(0);
  const narrow = useNarrow();

  // Noted as soon as the rows are in the DOM; the timing itself waits for the frame to be painted.
  useLayoutEffect(() => {
    if (results.shownKey === props.queryKey && (firstRow !== undefined || results.total === 0)) notePainted(props.timingKey);
  }, [results.shownKey, firstRow]);

  const renderRow = (index: number) => {
    const row = results.row(index);
    const selected = index === props.selected;
    if (row === undefined) {
      return (
        <div class="row placeholder" role="row" aria-rowindex={index + 2} data-index={index} key={index}>
          <span class="cell">…</span>
        </div>
      );
    }
    return (
      <div
        class={`row${selected ? ' selected' : ''} ${props.rowClass?.(row) ?? ''}`}
        role="row"
        aria-selected={selected}
        aria-rowindex={index + 2}
        data-index={index}
        key={index}
        onClick={() => props.onSelect(index)}
        onDblClick={(e) => props.onActivate(row, e.ctrlKey)}
      >
        {props.columns.map((c) => (
          <span class={`cell ${c.className}`} role="gridcell">
            {c.render(row)}
          </span>
        ))}
      </div>
    );
  };

  return (
    <div class={`results${props.stale ? ' stale' : ''}${narrow ? ' narrow' : ''}`}>
      <div class="results-status">
        <span class="total" data-testid="total">
          {results.total === null ? '' : countOf(results.total, 'result')}
        </span>
        {results.loading && <span class="progress" role="progressbar" aria-label="Searching" />}
        {results.error && (
          <>
            <span class="error" role="alert">
              {results.error}
            </span>
            <DetailsToggle key={results.error} text={results.error} />
          </>
        )}
        {props.stale && results.total !== null && (
          <span class="stale-note" data-testid="stale">
            These are the results of the last search that could run.
          </span>
        )}
      </div>
      <div class="grid" role="grid" aria-label={props.label} aria-rowcount={total + 1}>
        <div class="row header" role="row" aria-rowindex={1}>
          {props.columns.map((c) => {
            const active = c.sortKey !== undefined && c.sortKey === props.sortKey;
            return (
              <span
                class={`cell ${c.className}${c.sortKey ? ' sortable' : ''}${active ? ' active' : ''}`}
                role="columnheader"
                aria-sort={active ? (props.sortAsc ? 'ascending' : 'descending') : undefined}
                tabIndex={c.sortKey ? 0 : undefined}
                onClick={() => c.sortKey && props.onSort(c.sortKey, active ? !props.sortAsc : true)}
                onKeyDown={(e) => {
                  if (c.sortKey && (e.key === 'Enter' || e.key === ' ')) {
                    e.preventDefault();
                    props.onSort(c.sortKey, active ? !props.sortAsc : true);
                  }
                }}
              >
                {c.title}
                {active ? (props.sortAsc ? ' ▲' : ' ▼') : ''}
              </span>
            );
          })}
        </div>
        <VirtualList
          count={total}
          rowHeight={narrow ? NARROW_ROW_HEIGHT : ROW_HEIGHT}
          renderRow={renderRow}
          focusIndex={props.selected}
          onRange={results.ensure}
          resetKey={results.shownKey}
        />
      </div>
    </div>
  );
}

// The drive list of the settings page: one folder per line, each line checked by the server as it
// is typed (is it a folder the index can walk?), and a folder finder that completes a path level by
// level and adds the chosen folder as a new line.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../lib/api';
import type { DriveCheckItem } from '../lib/types';

const STATUS_TEXT: Record<string, string> = {
  ok: 'Folder found',
  not_found: 'No folder exists there',
  not_directory: 'This is a file, not a folder',
  invalid_format: 'Not a full path: it must start with "/"',
};
const UNKNOWN_STATUS = 'This path cannot be used';

export function driveStatusText(status: string): string {
  return STATUS_TEXT[status] ?? UNKNOWN_STATUS;
}

export function driveLines(text: string): string[] {
  return text
    .split('\n')
    .map((d) => d.trim())
    .filter((d) => d !== '');
}

export function DriveListEditor({ value, onChange }: { value: string; onChange: (text: string) => void }) {
  const [checked, setChecked] = useState<DriveCheckItem[]>([]);
  const [query, setQuery] = useState('');
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const [finderError, setFinderError] = useState('');
  const finder = useRef<HTMLInputElement>(null);

  // Each edit is checked after a short pause; an answer to older text is dropped.
  useEffect(() => {
    const lines = driveLines(value);
    const abort = new AbortController();
    const timer = setTimeout(() => {
      if (lines.length === 0) {
        setChecked([]);
        return;
      }
      api.checkDrives(lines, abort.signal).then(
        (reply) => setChecked(reply.items),
        () => setChecked([]),
      );
    }, 250);
    return () => {
      clearTimeout(timer);
      abort.abort();
    };
  }, [value]);

  useEffect(() => {
    const abort = new AbortController();
    const timer = setTimeout(() => {
      api.suggestDrives(query, abort.signal).then(
        (found) => {
          setFinderError('');
          setSuggestions(found.map((s) => s.value));
        },
        (e: Error) => {
          if (e.name === 'AbortError') return;
          setSuggestions([]);
          setFinderError(e.message);
        },
      );
    }, 150);
    return () => {
      clearTimeout(timer);
      abort.abort();
    };
  }, [query]);

  const add = (folder: string) => {
    const path = folder.length > 1 ? folder.replace(/\/+$/, '') : folder;
    if (path === '' || driveLines(value).includes(path)) return;
    onChange(value.trim() === '' ? path : `${value.replace(/\n+$/, '')}\n${path}`);
    setQuery('');
  };

  return (
    <div class="drive-editor wide">
      <label>
        Drives to index, one folder per line
        <textarea name="drive_list" rows={4} value={value} onInput={(e) => onChange(e.currentTarget.value)} />
      </label>
      {checked.length > 0 && (
        <ul class="drive-status" aria-label="Drive check">
          {checked.map((item) => (
            <li data-status={item.status} class={item.status === 'ok' ? 'ok' : 'problem'}>
              <code>{item.value || item.input}</code> {driveStatusText(item.status)}
            </li>
          ))}
        </ul>
      )}
      <div class="drive-finder">
        <label>
          Find a folder
          <input
            ref={finder}
            name="drive_finder"
            role="combobox"
            aria-expanded={suggestions.length > 0}
            aria-controls="drive-suggestions"
            autocomplete="off"
            placeholder="/home/"
            value={query}
            onInput={(e) => setQuery(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                add(query.trim());
              }
            }}
          />
        </label>
        <button type="button" onClick={() => add(query.trim())} disabled={query.trim() === ''}>
          Add folder
        </button>
        {finderError && <p class="error">{finderError}</p>}
        {suggestions.length > 0 && (
          <ul id="drive-suggestions" role="listbox" aria-label="Folder suggestions">
            {suggestions.map((s) => (
              <li
                role="option"
                aria-selected={false}
                onClick={() => {
                  setQuery(s);
                  finder.current?.focus();
                }}
              >
                {s}
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}

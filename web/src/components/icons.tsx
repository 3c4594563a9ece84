// Small inline icons, so the page needs no icon font and no emoji font on the machine.
const common = { width: 16, height: 16, viewBox: '0 0 16 16', 'aria-hidden': true } as const;

export function FolderIcon() {
  return (
    <svg {...common} class="icon folder-icon">
      <path d="M1 3.5A1.5 1.5 0 0 1 2.5 2h3.6l1.5 1.5h5.9A1.5 1.5 0 0 1 15 5v7.5a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 1 12.5z" fill="currentColor" />
    </svg>
  );
}

export function FileIcon() {
  return (
    <svg {...common} class="icon file-icon">
      <path d="M3.5 1h6L13 4.5v9A1.5 1.5 0 0 1 11.5 15h-8A1.5 1.5 0 0 1 2 13.5v-11A1.5 1.5 0 0 1 3.5 1z" fill="none" stroke="currentColor" stroke-width="1.2" />
      <path d="M9.5 1v3.5H13" fill="none" stroke="currentColor" stroke-width="1.2" />
    </svg>
  );
}

export function PinIcon({ title }: { title: string }) {
  return (
    <svg {...common} class="icon pin-icon" role="img" aria-hidden={false} aria-label={title}>
      <title>{title}</title>
      <path d="M10.5 1.5l4 4-2 1-2.5 2.5.5 3.5-1.5 1.5-3-3-4 4-.5-.5 4-4-3-3L4 5.5l3.5.5L10 3.5z" fill="currentColor" />
    </svg>
  );
}

// The row actions' marks, drawn in the text colour.
export type ActionIconName = 'open' | 'reveal' | 'download' | 'similar' | 'play' | 'stop' | 'copy';
const ACTION_PATHS: Record<ActionIconName, string> = {
  open: 'M9 2h5v5M14 2L7.5 8.5M12 9.5V13a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1h3.5',
  reveal: 'M1.5 4V13h9M1.5 4h4l1.2 1.2h4.8V7M10.5 8.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5zM12.3 12.3L14.5 14.5',
  download: 'M8 2v8M4.5 6.5L8 10l3.5-3.5M2.5 12.5v1.5h11v-1.5',
  similar: 'M2 3h9v7H2zM2 8.5l2.5-2.5 2 2 1.5-1.5 3 3M5 12.5h9v-7',
  play: 'M4.5 2.5v11l9-5.5z',
  stop: 'M4 4h8v8H4z',
  copy: 'M5.5 5.5h8v8h-8zM10.5 5.5v-3h-8v8h3',
};

export function ActionIcon({ name }: { name: ActionIconName }) {
  return (
    <svg {...common} class="icon action-icon">
      <path d={ACTION_PATHS[name]} fill={name === 'play' || name === 'stop' ? 'currentColor' : 'none'} stroke="currentColor" stroke-width="1.3" stroke-linejoin="round" stroke-linecap="round" />
    </svg>
  );
}

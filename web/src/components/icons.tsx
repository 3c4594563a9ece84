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

// The icon of a result row: the server's icon when the row carries one, else the generic file or
// folder mark.
import type { InlineIcon } from '../lib/types';
import { FileIcon, FolderIcon } from './icons';

export function RowIcon({ row }: { row: { folder?: boolean; icon?: InlineIcon | null } }) {
  if (row.icon) {
    return <img class="row-icon" src={`data:image/${row.icon.format};base64,${row.icon.data}`} width={16} height={16} alt="" />;
  }
  return row.folder ? <FolderIcon /> : <FileIcon />;
}

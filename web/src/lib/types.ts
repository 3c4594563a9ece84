// The JSON records that the daemon's routes exchange with the page, as the page reads and sends
// them. Integers above 2^53 (modification ticks) arrive as JS numbers and lose their last digits;
// the page only displays them.

export type SearchMode = 'wildcard' | 'regex';
export type SearchBy = 'name' | 'full_path';
export type SortBy = 'name' | 'full_path' | 'ext' | 'size' | 'modified';
export type HighlightMode = 'match' | 'literal';

export interface WildcardParam {
  match_prefix: boolean;
  match_suffix: boolean;
  match_whole_word: boolean;
  match_diacritics: boolean;
  ignore_punctuation: boolean;
  ignore_whitespace: boolean;
}

export interface DriveScope {
  drive_indices?: number[];
  local_only?: boolean;
}

// The name-search request. `modified_left`/`modified_right` are bigint because 100-ns ticks since
// 1601 exceed the exact range of a JS number; the API module writes them as plain JSON integers.
export interface SearchRequest {
  mode: SearchMode;
  search_content: string;
  case_sensitive: boolean;
  content_plugin?: string[];
  search_by: SearchBy;
  sort_by: SortBy;
  sort_asc: boolean;
  modified_left?: bigint;
  modified_right?: bigint;
  size_left?: number;
  size_right?: number;
  start: number;
  end: number;
  kind: 0 | 1 | 2;
  ext?: string[];
  wildcard_param?: WildcardParam;
  pin_priority?: boolean;
  use_groups?: boolean;
  drive_scope?: DriveScope;
  highlight?: HighlightMode;
}

export interface GroupMeta {
  id: string;
  name: string;
  color: string;
}

export interface ResultHighlight {
  name?: number[];
  full_path?: number[];
}

// What every row of an entry carries: result rows and space-map rows alike.
export interface EntryRow {
  server_name: string;
  folder: boolean;
  name: string;
  full_path: string;
  size: number;
  // 100-ns ticks since 1601-01-01 UTC.
  modified: number;
}

export interface SearchResultItem extends EntryRow {
  is_local?: boolean;
  pinned?: boolean;
  group?: GroupMeta;
  hl?: ResultHighlight;
}

export interface ResultPage<Row> {
  total: number;
  start: number;
  end: number;
  data_len: number;
  data: Row[];
}

export interface ScopeTarget {
  drive_index: number;
  server_name: string;
  is_local: boolean;
  drive_label: string;
}

export interface AnnotationState {
  enabled: boolean;
  local_server_name: string;
  groups: GroupMeta[];
  total_entries: number;
  pinned_entries: number;
  grouped_entries: number;
  unresolved_entries: number;
}

export interface AnnotationEntry {
  path: string;
  pinned: boolean;
  group: GroupMeta | null;
  resolved: boolean;
}

export interface SpaceMapParent {
  drive_index: number;
  file_id: number | null;
  server_name: string;
  full_path: string;
}

export interface SpaceMapRemaining {
  count: number;
  bytes: number;
  offset: number;
}

export interface SpaceMapRow extends EntryRow {
  is_local: boolean;
}

export interface SpaceMapNode {
  key: string;
  bytes: number;
  parent: SpaceMapParent | null;
  row: SpaceMapRow;
  children?: SpaceMapNode[];
  remaining?: SpaceMapRemaining;
  zero_byte_count?: number;
}

export interface SpaceMapReply {
  total: number;
  parent: SpaceMapParent | null;
  breadcrumbs: { name: string; parent: SpaceMapParent }[];
  total_bytes: number;
  zero_byte_count: number;
  skipped_matches: number;
  children: SpaceMapNode[];
  remaining: SpaceMapRemaining | null;
}

export interface SpaceMapRequest {
  source: 'search';
  query: SearchRequest;
  parent?: SpaceMapParent;
  offset: number;
  depth: number;
}

export interface HotKeyItem {
  name: string;
  hot_key: string;
  param: string;
}

export interface ConfigReply {
  server_name: string;
  port_https: number;
  port_http: number;
  drive_list: string[] | null;
  hot_keys: HotKeyItem[] | null;
  open_link_after_boot: boolean;
  max_batch: number;
  ffmpeg_max_parallelism: number | null;
  ocr_max_parallelism: number | null;
  hide_console_on_startup: boolean;
  hide_desktop_window_on_startup: boolean;
  allow_multi_vandrelle: boolean;
  allow_multi_native: boolean;
  boot_root_autostart_enabled: boolean;
  has_saved_system_password: boolean;
  gpu_enabled: boolean;
}

// The settings store: every member of the reply except `has_saved_system_password` and the start
// at login flag (left as stored when absent), plus the account password. No system password is
// ever sent: the server does not keep one.
export type ConfigUpdate = Omit<ConfigReply, 'has_saved_system_password' | 'boot_root_autostart_enabled'> & {
  current_password: string;
};

export interface LoginReply {
  server_name: string;
  access_token: string;
  platform: string;
}

// POST /api/drive_list/check: one item per entered path, in order.
export type DriveStatus = 'ok' | 'not_found' | 'not_directory' | 'unsupported' | 'invalid_format';
export interface DriveCheckItem {
  input: string;
  value: string;
  status: DriveStatus | string;
}
export interface DriveCheckReply {
  platform: string;
  items: DriveCheckItem[];
}
export interface DriveSuggestion {
  value: string;
  status: string;
}

// GET /api/boot_autostart/status and the answer of POST /api/boot_autostart/apply.
export interface BootAutostartStatus {
  supported: boolean;
  manager: string;
  enabled_in_config: boolean;
  installed: boolean;
  active: boolean;
  run_as_root_now: boolean;
  has_saved_system_password: boolean;
  last_error: string | null;
}

// The members of a settings bundle file that an import sends back to the daemon.
export interface BundleFileParts {
  schema: unknown;
  version: unknown;
  backend: unknown;
}

export interface BundleImportReply {
  success: boolean;
  restart_required: boolean;
  rules_reindex_required: boolean;
  warnings: string[];
  applied_modules: string[];
}

// One shared folder of a WebDAV share user.
export interface ShareItem {
  name: string;
  root: string;
  read_only: boolean;
}

// GET /api/share_config: the saved share settings; a user's password shows only as whether one is set.
export interface ShareConfigReply {
  enabled: boolean;
  base_path: string;
  users: { username: string; password_set: boolean; shares: ShareItem[] }[];
}

// POST /api/share_config: the whole new list of users; an empty password keeps a user's stored one.
export interface ShareConfigUpdate {
  current_password: string;
  enabled: boolean;
  base_path: string;
  users: { username: string; password: string; shares: ShareItem[] }[];
}

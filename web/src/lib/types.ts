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

// The settings store: every member of the reply except `has_saved_system_password`, plus the
// account password; `saved_system_password` is left out so the stored one is kept.
export type ConfigUpdate = Omit<ConfigReply, 'has_saved_system_password'> & { current_password: string };

export interface LoginReply {
  server_name: string;
  access_token: string;
  platform: string;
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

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
  // What the answer leaves out (a content search's prefix that begins too many words); absent when nothing.
  warnings?: string[];
}

export interface ScopeTarget {
  drive_index: number;
  server_name: string;
  is_local: boolean;
  drive_label: string;
}

// How the daemon follows each local drive for changes (GET /api/search_live_status).
export interface DriveWatch {
  root: string;
  mode: 'starting' | 'whole_file_system' | 'per_folder' | 'none';
  partial: boolean;
  reason: string;
}

export interface LiveStatus {
  partial: boolean;
  drives: DriveWatch[];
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
  source: 'search' | 'content_search';
  query: SearchRequest | ContentSearchRequest;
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

// The content rules (GET /api/get_rules, POST /api/write_rules). A rule is a saved name search plus
// the handler profile its files are read with; members the page does not edit travel back as they
// came.
export interface ExtHandler {
  ext: string;
  handler: string;
}
export interface ExtHandlerProfile {
  name: string;
  ext_handler_map: ExtHandler[];
}
export type StoredRule = Record<string, unknown> & {
  search_content: string;
  path?: string | null;
  handler_profile?: string | null;
};
export interface ContentRules {
  rules: StoredRule[];
  ext_handler_map: ExtHandler[];
  ext_handler_profiles: ExtHandlerProfile[];
}
// POST /api/content_rules/matches, /api/visual_rules/matches, /api/audio_rules/matches: the files
// the posted rules select, each rule alone (in rule order) and all together.
export interface RuleMatchCounts {
  rules: number[];
  total: number;
}
export interface WriteRulesReply {
  status: 'success' | 'cancelled';
  message?: string;
}

// POST /api/content_status: what content indexing is doing.
export interface ContentStatus {
  cancel_requested: boolean;
  current_file_count: number;
  indexing: boolean;
  message: string;
  searchable_files: number;
  start_time: number;
  total_file_count: number;
}

// GET /api/update/status: the running and the published version, and the package for this installation.
export interface UpdateStatus {
  local_version: string;
  remote_version: string | null;
  update_available: boolean;
  package_name: string;
  package_flavor: string;
  package_kind: string;
  package_url: string;
  error: string | null;
}

// POST /api/update/download, once the package is verified and unpacked.
export interface UpdateDownloaded {
  status: string;
  version: string;
  package_name: string;
  package_flavor: string;
  package_kind: string;
}

// POST /api/update/apply, once the installing script runs.
export interface UpdateApplying {
  status: string;
  version: string;
  package_name: string;
}

// The language-model settings as the daemon answers them: tokens always come back as "".
export interface LlmProfile {
  id: string;
  name: string;
  provider: string;
  base_url: string;
  model: string;
  api_token: string;
  enable_vision: boolean;
  stream: boolean;
}

export interface LlmConfig {
  active_profile_id: string;
  profiles: LlmProfile[];
}

export type ChatPart = { type: 'text'; text: string } | { type: 'image_url'; image_url: { url: string } };

export interface ChatMessage {
  role: 'system' | 'user' | 'assistant';
  content: string | ChatPart[];
}

export interface LlmChatRequest {
  messages: ChatMessage[];
  profile_id?: string;
  provider?: string;
  base_url?: string;
  model?: string;
  api_token?: string;
  stream?: boolean;
  temperature?: number;
  max_tokens?: number;
}

// A whole (not streamed) chat reply.
export interface LlmChatReply {
  content: string;
  provider: string;
  raw: unknown;
}

// One line of a streamed chat reply.
export type LlmStreamEvent = { type: 'delta'; content: string } | { type: 'error'; message: string } | { type: 'done' };

// What the daemon can give a model of one file.
export interface FileExtractReply {
  kind: 'text' | 'image' | 'video' | 'unsupported';
  path: string;
  size_bytes: number;
  char_count?: number;
  truncated?: boolean;
  text?: string;
  media_type?: string;
  base64?: string;
  message?: string;
  too_large?: boolean;
}

// The duplicate finder. A search starts a job on the server (202); its progress is polled; the
// finished groups are read a window at a time and cleared as the user deals with them.
export interface DuplicateSearchRequest {
  filter: SearchRequest;
  head_bytes?: number;
  fast_mode?: boolean;
  sample_blocks?: number;
  sample_threshold?: number;
  start: number;
  end: number;
}

export interface DuplicateProgress {
  progress: number;
  is_running: boolean;
  // The running job's phase and its own counts; "searched": a job has ended since the server
  // started (absent from older servers).
  phase?: 'idle' | 'listing' | 'heads' | 'contents';
  files_done?: number;
  files_total?: number;
  bytes_done?: number;
  bytes_total?: number;
  searched?: boolean;
}

export interface DuplicateFile {
  server_name: string;
  drive_index: number;
  file_id: number;
  name: string;
  full_path: string;
  size: number;
  modified: number;
}

export interface DuplicateGroup {
  group_id: string;
  size: number;
  count: number;
  sample_path: string;
  sample_server: string;
  files: DuplicateFile[];
  // Fast mode compared sampled blocks of these files, not all their bytes.
  probable: boolean;
}

export interface DuplicatePage {
  total_groups: number;
  total_files: number;
  start: number;
  end: number;
  data_len: number;
  data: DuplicateGroup[];
}

// POST /api/folder_preview: the first entries of a folder, folders first.
export interface FolderPreviewEntry {
  server_name: string;
  name: string;
  full_path: string;
  is_dir: boolean;
}

export interface FolderPreview {
  path: string;
  total_children: number;
  truncated: boolean;
  children: FolderPreviewEntry[];
}

// POST /api/upload/{folder}: one record per "dirs" field, then one per file.
export interface UploadItem {
  relative_path: string;
  target_path: string;
  status: 'success' | 'skipped' | 'failed';
  error: string | null;
}

export interface UploadReply {
  results: UploadItem[];
}

// The content search request (POST /api/content_search): "regular", "prefix", "regex" or "fuzzy".
export interface ContentSearchRequest {
  mode: string;
  search_content: string;
  sort_by: 'score' | 'none';
  sort_asc: boolean;
  snippet: boolean;
  snippet_radius?: number;
  start: number;
  end: number;
  pin_priority?: boolean;
  use_groups?: boolean;
}

// One row of a content search. `snippet` is HTML from the server: the file's text escaped, with
// the hits in red spans.
export interface ContentSearchRow {
  server_name: string;
  name: string;
  full_path: string;
  size: number;
  modified: number;
  modified_raw?: string;
  snippet: string | null;
  score: number | null;
  is_local?: boolean;
  pinned?: boolean;
}

// POST /api/content_match_preview: one result file's indexed text with every hit marked.
export interface ContentMatchPreviewRequest {
  path: string;
  modified: string;
  search_content: string;
  mode: string;
  linear?: boolean;
}

export interface ContentMatchPreview {
  kind: 'text' | 'stale' | 'unsupported';
  html?: string;
  match_count?: number;
  char_count?: number;
  truncated?: boolean;
  message?: string;
}

// The icon of one result row, sent beside the rows as the page's "icons" (null: none). Pages put
// it on the row it belongs to.
export interface InlineIcon {
  data: string;
  width: number;
  height: number;
  format: string;
}
export type WithIcon<Row> = Row & { icon: InlineIcon | null };

// The launcher groups: named lists of paths with optional display names, and one cached 128 px
// icon per item path (GET/POST /api/launcher_groups).
export interface LauncherItemObject {
  path: string;
  name?: string | null;
}
export type LauncherItem = string | LauncherItemObject;
export interface LauncherGroup {
  name: string;
  items: LauncherItem[];
}
export interface LauncherGroups {
  icons: Record<string, { icon_base64: string; version?: number }>;
  groups: LauncherGroup[];
}

// Browser bookmarks.
export type BookmarkSortBy = 'relevance' | 'title' | 'url' | 'folder' | 'sources' | 'time';
export interface BookmarkWildcardParam {
  match_prefix: boolean;
  match_suffix: boolean;
  match_whole_word: boolean;
  match_diacritics: boolean;
  ignore_punctuation: boolean;
  ignore_whitespace: boolean;
}
export interface BookmarkSearchRequest {
  query: string;
  content_plugin: string[] | null;
  sort_by: BookmarkSortBy;
  sort_asc: boolean;
  mode: 'wildcard' | 'regex';
  search_by: 'all' | 'title' | 'url' | 'folder';
  case_sensitive: boolean;
  wildcard_param: BookmarkWildcardParam | null;
  start: number;
  end: number;
  highlight: boolean | null;
  refresh?: boolean;
}
export interface BookmarkSource {
  id: string;
  browser: string;
  browser_label: string;
  install: string;
  profile_dir: string;
  profile_path: string;
  profile_name: string;
  is_last_used_profile: boolean;
  profile_name_unique: boolean;
  server_name: string;
  is_local: boolean;
}
export interface BookmarkSourceError {
  source_id: string;
  code: string;
  message: string;
  used_stale_cache: boolean;
  server_name: string;
}
export interface BookmarkServerError {
  server_name: string;
  code: string;
  message: string;
}
export interface BookmarkHighlight {
  title?: number[];
  url?: number[];
  domain?: number[];
  folder?: number[];
  folder_text?: string;
}
export interface BookmarkOccurrence {
  source_id: string;
  title: string;
  url: string;
  folder_root?: string;
  folder_path: string;
  date_added_ms: number | null;
  last_used_ms: number | null;
}
export interface BookmarkHit {
  server_name: string;
  id: string;
  title: string;
  url: string;
  domain: string;
  occurrences: BookmarkOccurrence[];
  source_ids: string[];
  preferred_source_id: string;
  date_added_ms: number | null;
  last_used_ms: number | null;
  score: number | null;
  hl?: BookmarkHighlight;
}
export interface BookmarkSearchResponse {
  total: number;
  start: number;
  end: number;
  data: BookmarkHit[];
  sources: BookmarkSource[];
  errors: BookmarkSourceError[];
  server_errors?: BookmarkServerError[];
  local_server_name: string;
  elapsed_ms: number;
}
export interface BookmarkSourceRow {
  source: BookmarkSource;
  available: boolean;
  cached: boolean;
  item_count: number | null;
  error: BookmarkSourceError | null;
}
export interface BookmarkSourcesResponse {
  sources: BookmarkSourceRow[];
  default_browser: string | null;
  local_server_name: string;
  server_errors?: BookmarkServerError[];
}
export interface BookmarkOpenReply {
  opened_with: 'source' | 'default' | 'default_fallback';
  source_error: string | null;
}

// GET/POST/DELETE /api/login_remote: the registered remote servers (sorted by name) and, per
// logged-in server, its login state. No password and no token ever comes back.
export interface RemoteServerRow {
  name: string;
  base_url: string;
  protocol: number;
  // Why it is not logged in now (the last failed login), while it has no login.
  last_error?: string;
}

export interface RemoteLoginState {
  base_url: string;
  protocol: number;
  platform: 'windows' | 'macos' | 'linux' | 'unknown';
}

export interface LoginRemoteReply {
  remote_servers: RemoteServerRow[];
  remote_server_tokens: Record<string, RemoteLoginState> | null;
  // A registration's failed logins, by name: the login's error text.
  login_errors?: Record<string, string>;
}

export interface RemoteServerInput {
  name: string;
  base_url: string;
  protocol: number;
  username: string;
  password: string;
}
// GET /api/audio_status: what the audio index holds and is doing.
export interface AudioStatus {
  cancel_requested: boolean;
  current_file_count: number;
  descriptor_rows: number;
  descriptor_version: number;
  enabled: boolean;
  failed_files: number;
  ffmpeg_available: boolean;
  index_selection_version: number;
  indexing: boolean;
  last_error: string;
  missing_tools: string[];
  pending_files: number;
  preparing: boolean;
  protocol_version: number;
  query_sampling_version: number;
  ready_files: number;
  rules: number;
  start_time: number;
  total_file_count: number;
}
// GET and POST /api/audio_rules: the rules of the audio index (every map entry's handler is "audio_handler").
export type AudioRules = ContentRules;

// One row of GET/POST /api/mount and POST /api/unmount.
export interface MountStatusRow {
  name: string;
  success: boolean;
  status: 'pending_login' | 'mounting' | 'mounted' | 'offline' | 'stale' | 'failed' | 'unmounted';
  auto_mount: boolean;
  last_success_at: number;
  last_error: string;
}
export interface MountStatusReply {
  server_names: MountStatusRow[];
}
// GET /api/visual_status: what visual indexing is doing and how much is indexed.
export interface VisualStatus {
  enabled: boolean;
  indexing: boolean;
  rules: number;
  query_cache_files: number;
  ready_files: number;
  descriptor_rows: number;
  current_file_count: number;
  total_file_count: number;
  start_time: number;
  message: string;
  cancel_requested: boolean;
  ffmpeg_available: boolean;
}
// GET and POST /api/visual_rules: the content rules' shape, every extension mapped to "vision_handler".
export type VisualRules = ContentRules;

// The registration state of the global hot keys, from the desktop program or the daemon.
export interface HotkeyStatusItem {
  name: string;
  hot_key: string;
  param: string;
  normalized: string;
  status: 'registered' | 'failed' | 'unsupported' | 'pending' | 'disabled' | string;
  message: string;
}

export interface HotkeyStatus {
  started: boolean;
  provider: string;
  runtime_dir: string;
  registered_count: number;
  failed_count: number;
  items: HotkeyStatusItem[];
}

export interface ClipboardReply {
  success: boolean;
  message: string;
}

export interface ClipboardImageReply extends ClipboardReply {
  file_name: string;
  mime: string;
  data_base64: string;
}

// POST /api/audio_search: the hits of an audio clip with their evidence, the query's track and
// checkpoint states, its sampling plan and the targets' warnings.
export interface AudioHitEvidence {
  checkpoint_id: number;
  pair_count: number;
  query_keypoint_id: number;
  target_keypoint_id: number;
  query_time_ms: number;
  target_time_ms: number;
  mean_distance: number | null;
}
export interface AudioHit {
  server_name: string;
  full_path: string;
  name: string;
  size: number;
  media_kind: 'audio' | 'video';
  query_stream_index: number;
  target_stream_index: number;
  query_start_ms: number;
  query_end_ms: number;
  target_start_ms: number;
  target_end_ms: number;
  planned_count: number;
  usable_count: number;
  hit_count: number;
  mean_distance: number | null;
  query_coverage: number | null;
  median_time_error_ms: number | null;
  time_scale: number | null;
  frequency_shift_bins: number | null;
  evidence_start_ms: number;
  evidence_end_ms: number;
  evidence: AudioHitEvidence[];
}
export interface AudioCheckpointState {
  id: number;
  descriptor_count: number;
  state: 'usable' | 'too_few_features' | 'silence' | 'unavailable';
}
export interface AudioTrackState {
  stream_index: number;
  state: 'ready' | 'insufficient_evidence' | 'decode_failed' | 'too_short';
  planned_count: number;
  usable_count: number;
  checkpoints: AudioCheckpointState[];
}
export interface AudioTrackPlan {
  stream: { stream_index: number; start_offset_ms: number; duration_ms: number };
  effective_start_ms: number;
  effective_end_ms: number;
  checkpoints: { id: number; start_ms: number; end_ms: number; center_ms: number }[];
}
export interface AudioSearchReply {
  total: number;
  data: AudioHit[];
  tracks: AudioTrackState[];
  plans: AudioTrackPlan[];
  warnings: string[];
}

// Folder sync: the configuration, a root as another server lists it, run statuses and conflicts.
export interface SyncRoot {
  root_id: string;
  name: string;
  path: string;
  enabled: boolean;
  ignore_patterns: string[];
}
export interface SyncLink {
  link_id: string;
  local_root_id: string;
  remote_device: string;
  remote_root_id: string;
  remote_root_name: string;
  enabled: boolean;
}
export interface SyncConfig {
  device_id: string;
  chunk_size_mb: number;
  scan_interval_secs: number;
  roots: SyncRoot[];
  links: SyncLink[];
}
export interface SyncRootsReply {
  device_id: string;
  server_name: string;
  roots: { root_id: string; name: string; path: string; enabled: boolean }[];
}
export interface SyncLinkStatus {
  link_id: string;
  running: boolean;
  last_run: number;
  scanned: number;
  pushed: number;
  pulled: number;
  conflicts: number;
  current_path: string;
  last_error: string | null;
  // The last run that changed anything: when it ended and what it moved.
  last_change: SyncChange | null;
}
// What a run that changed anything did: its counts, the deletions and moves among the records it
// received and sent (a move is not counted as a deletion too), and the conflict copies it made here.
export interface SyncChange {
  at: number;
  scanned: number;
  pushed: number;
  pulled: number;
  conflicts: number;
  received_deleted?: number;
  received_moved?: number;
  sent_deleted?: number;
  sent_moved?: number;
  conflict_copies?: string[];
}
// GET /api/sync/work_dir: what a sync folder's work directory holds.
export interface SyncWorkDir {
  root_id: string;
  name: string;
  path: string;
  trash_bytes: number;
  trash_entries: number;
  partial_bytes: number;
  partial_files: number;
}
export interface SyncConflict {
  id: number;
  link_id: string;
  root_id: string;
  rel_path: string;
  conflict_path: string;
  remote_device: string;
  reason: string;
  created_at: number;
  resolved: boolean;
}

// POST /api/visual_search: one hit (a picture or video showing the query, with the passage).
export interface VisualSearchHit {
  server_name: string;
  full_path: string;
  name: string;
  size: number;
  media_kind: 'image' | 'video';
  query_start_ms: number;
  query_end_ms: number;
  target_start_ms: number;
  target_end_ms: number;
  score: number | null;
  match_count: number;
  preview?: { mime: string; data_base64: string };
  query_frame_count?: number;
}

// One frame of a video query with its own hits.
export interface VisualQueryFrame {
  index: number;
  timestamp_ms: number;
  query_start_ms: number;
  query_end_ms: number;
  preview?: { mime: string; data_base64: string };
  total: number;
  data: VisualSearchHit[];
}

export interface VisualSearchReply {
  total: number;
  data: VisualSearchHit[];
  query_frames?: VisualQueryFrame[];
  warnings?: string[];
}

// GET /api/visual_query_task/{id}: how far a running visual query is.
export interface VisualQueryTaskStatus {
  stage: 'preparing' | 'extracting' | 'features' | 'searching';
  completed_frames: number;
}

// Typed calls of the daemon's HTTP API. Every call goes through `request`, the one error path:
// a failed call throws an ApiError whose message is the route's own error text when it wrote one,
// else the caller's text for the status, else the server's default text or a sentence naming the
// status, so pages can show `error.message` as it is.
import { notePeerRefusal, clearPeerRefusal, peerRefusalText } from './peer_refusals';
import { GENERIC_BRIEFS, htmlPageText, noteDetails, plainServerText, statusText } from './plain_errors';
import { clearToken, getToken } from './session';
import type {
  BookmarkOpenReply,
  BookmarkSearchRequest,
  BookmarkSearchResponse,
  BookmarkSourcesResponse,
  AnnotationEntry,
  AudioRules,
  AudioSearchReply,
  AudioStatus,
  BundleFileParts,
  BundleImportReply,
  AnnotationState,
  LiveStatus,
  ContentRules,
  ContentMatchPreview,
  ContentMatchPreviewRequest,
  ContentSearchRequest,
  ContentSearchRow,
  ContentStatus,
  WriteRulesReply,
  BootAutostartStatus,
  DriveCheckReply,
  DriveSuggestion,
  DuplicatePage,
  DuplicateProgress,
  DuplicateSearchRequest,
  ConfigReply,
  ConfigUpdate,
  FileExtractReply,
  LlmChatReply,
  LlmChatRequest,
  LlmConfig,
  LlmStreamEvent,
  FolderPreview,
  LoginReply,
  ResultPage,
  RuleMatchCounts,
  ScopeTarget,
  SearchRequest,
  SearchResultItem,
  SpaceMapReply,
  SpaceMapRequest,
  ShareConfigReply,
  ShareConfigUpdate,
  UpdateApplying,
  UpdateDownloaded,
  UpdateStatus,
  UploadReply,
  VisualRules,
  VisualStatus,
  VisualQueryTaskStatus,
  VisualSearchReply,
} from './types';
import type { SyncConfig, SyncConflict, SyncLinkStatus, SyncRootsReply, SyncWorkDir } from './types';
import type { LoginRemoteReply, MountStatusReply, RemoteServerInput } from './types';

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    // The reply's body, for callers whose route says more than {"error"} (a bookmark pattern's text).
    readonly body: string = '',
    // The route's own error text as it came, for callers that tell refusals apart by it.
    readonly serverText: string = '',
    // The technical text behind the sentence (route, status, the server's words), for the
    // "Details" toggle beside it.
    readonly details: string = '',
  ) {
    super(message);
    noteDetails(message, details);
  }
}

// Listeners told when a protected call is refused for its token (the app then shows the login).
const unauthorizedListeners = new Set<() => void>();
export function onUnauthorized(listener: () => void): () => void {
  unauthorizedListeners.add(listener);
  return () => unauthorizedListeners.delete(listener);
}

function endSession(): void {
  clearToken();
  unauthorizedListeners.forEach((l) => l());
}

// JSON text of plain data in which bigint values are written as exact integers (JSON.stringify
// refuses them). Members that are undefined are left out, as JSON.stringify does.
export function toJson(value: unknown): string {
  if (typeof value === 'bigint') return value.toString();
  if (Array.isArray(value)) return `[${value.map((v) => (v === undefined ? 'null' : toJson(v))).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const members = Object.entries(value).filter(([, v]) => v !== undefined);
    return `{${members.map(([k, v]) => `${JSON.stringify(k)}:${toJson(v)}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

// The error text a route wrote itself: {"error": "text"} (the feature routes, and the search's
// refusal of a query too costly to run), {"success": false, "message": "text"} (the desktop
// routes), or a short plain-text body (showing a file in its folder). It says more than any text
// the caller knows.
const PLAIN_BODY_LIMIT = 1000;
function ownErrorText(body: string): string | undefined {
  try {
    const parsed = JSON.parse(body) as { error?: unknown; success?: unknown; message?: unknown };
    if (typeof parsed.error === 'string' && parsed.error) return parsed.error;
    if (parsed.success === false && typeof parsed.message === 'string' && parsed.message) return parsed.message;
    return undefined;
  } catch {
    // Not JSON: an HTML error page, an empty body or a route's plain text.
  }
  const plain = body.trim();
  if (plain && plain.length <= PLAIN_BODY_LIMIT && htmlPageText(plain) === null && !GENERIC_BRIEFS.has(plain) && !REASON.test(plain)) return plain;
  return undefined;
}
// A bare reason phrase ("Not Found") says no more than the status.
const REASON = /^(Bad Request|Unauthorized|Forbidden|Not Found|Conflict|Payload Too Large|Internal Server Error|Bad Gateway|Service Unavailable|Gateway Timeout)$/i;

// What stands behind a sentence: the request (without its query, which may hold a path), the
// status and whatever the server said, as it came.
function technicalText(method: string, path: string, reply: Response, text: string, own: string | undefined): string {
  const route = path.split('?')[0];
  const head = `${method} ${route} answered ${reply.status}${reply.statusText ? ` ${reply.statusText}` : ''}`;
  const said = own ?? defaultBrief(text) ?? htmlPageText(text) ?? '';
  return said ? `${head}: ${said}` : head;
}

function defaultBrief(body: string): string | undefined {
  try {
    const parsed = JSON.parse(body) as { error?: { brief?: unknown } };
    const brief = parsed.error && typeof parsed.error === 'object' ? parsed.error.brief : undefined;
    return typeof brief === 'string' && brief ? brief : undefined;
  } catch {
    return undefined;
  }
}

// The sentence of the server's default body for bodiless statuses, {"error": {"name", "brief"}}
// (asked for by the Accept header), when a route put a sentence of its own there (a password that
// is too short). The standard descriptions give way to the caller's text for the status.
function defaultErrorText(body: string): string | undefined {
  const brief = defaultBrief(body);
  return brief !== undefined && !GENERIC_BRIEFS.has(brief) ? brief : undefined;
}

interface RequestOptions {
  body?: unknown;
  signal?: AbortSignal;
  // Messages for statuses whose meaning is known at the call site (a wrong password's 401).
  messages?: Record<number, string>;
  // Public routes and the login do not send the token and do not end the session on 401.
  public?: boolean;
  // A 401 of this call means a wrong password, not a dead token: keep the session and show the
  // reply's own text.
  passwordCheck?: boolean;
  // A multipart form body (an upload) instead of a JSON body.
  form?: FormData;
  // Further request headers ("x-proxy": the request is for that remote server).
  headers?: Record<string, string>;
  // A refresh the user did not ask for (a status poll): its 401 may only mean that a password change
  // has just replaced the token it carried, so it leaves the session to the page's own calls.
  background?: boolean;
}

// A path as one segment of a route path or one query value. The daemon decodes such a value twice
// (once with the route, once itself), so it is encoded twice: a name holding "%41" stays "%41".
export function pathParam(path: string): string {
  return encodeURIComponent(encodeURIComponent(path));
}

// A 401 of a request for another server ("x-proxy") is either ours (this page's token was refused
// before the request was forwarded) or that server's (it refused the login this server holds for
// it). Only the first ends the session: the token is tried once more on a route of our own.
async function refusedByPeer(peer: string | undefined, token: string | null): Promise<boolean> {
  if (peer === undefined || !token) return false;
  return api.tokenWorks(token);
}

// The one way a failed reply becomes an ApiError: the route's own text (in plain words, with the
// server's beside it), else the caller's text for the status, else the sentence of the server's
// default body, else a sentence naming the status.
async function failure(
  method: string,
  path: string,
  reply: Response,
  text: string,
  options: RequestOptions,
  token: string | null,
): Promise<ApiError> {
  const peer = options.headers?.['x-proxy'];
  const own = ownErrorText(text);
  const details = technicalText(method, path, reply, text, own);
  // A 401 of a call that sends the account password is that password refused, whatever the
  // route calls it ("Unauthorized", "Current password is invalid"): one sentence for all of them.
  const passwordRefused = reply.status === 401 && (options.passwordCheck || options.messages?.[401] !== undefined);
  const refusedText = options.messages?.[401] ?? 'The current password is wrong.';
  const message = passwordRefused
    ? refusedText
    : ((own !== undefined ? plainServerText(own, { peer }) : undefined) ??
      options.messages?.[reply.status] ??
      defaultErrorText(text) ??
      (htmlPageText(text) !== null && peer !== undefined ? htmlPageText(text)! : statusText(reply.status)));
  if (reply.status === 401 && !options.public && !options.passwordCheck && !options.messages?.[401]) {
    if (peer !== undefined && (await refusedByPeer(peer, token))) {
      const refusal = peerRefusalText(peer);
      notePeerRefusal(peer, refusal);
      return new ApiError(refusal, 401, text, own ?? '', details);
    }
    if (!options.background) endSession();
  }
  return new ApiError(message, reply.status, text, own ?? '', details);
}

async function request(method: 'GET' | 'POST' | 'DELETE', path: string, options: RequestOptions = {}): Promise<string> {
  const reply = await send(method, path, options);
  const text = await reply.text();
  if (reply.ok) {
    const peer = options.headers?.['x-proxy'];
    if (peer !== undefined) clearPeerRefusal(peer);
    return text;
  }
  throw await failure(method, path, reply, text, options, getToken());
}

async function send(method: 'GET' | 'POST' | 'DELETE', path: string, options: RequestOptions, accept = 'application/json'): Promise<Response> {
  const headers: Record<string, string> = { Accept: accept };
  const token = getToken();
  if (!options.public && token) headers.Authorization = token;
  if (options.body !== undefined) headers['Content-Type'] = 'application/json';
  Object.assign(headers, options.headers ?? {});
  try {
    return await fetch(path, {
      method,
      headers,
      body: options.form ?? (options.body === undefined ? undefined : toJson(options.body)),
      signal: options.signal,
    });
  } catch (err) {
    if ((err as Error).name === 'AbortError') throw err;
    throw new ApiError('The server cannot be reached: check that the program is running, then try again.', 0, '', '', `${method} ${path.split('?')[0]}: ${(err as Error).message}`);
  }
}

// The bytes of a file of this machine, or of another server's through this one ("x-proxy"), asked
// for with the token in the header: a link would have to carry the token in its address, where it
// stays in the browser's history. The caller owns the object URL it makes of the blob.
export async function fileBlob(path: string, server?: string, signal?: AbortSignal): Promise<Blob> {
  const options: RequestOptions = { signal, headers: server ? { 'x-proxy': server } : undefined };
  const route = `/api/download/${pathParam(path)}`;
  const reply = await send('GET', route, options, '*/*');
  if (!reply.ok) throw await failure('GET', route, reply, await reply.text(), options, getToken());
  return reply.blob();
}

// Saves a file from the bytes fetched above: as a browser download, or inside the desktop program
// through the program (its windows load no blob address). Answers the saved path there, else null.
export async function downloadFile(path: string, name: string, server?: string): Promise<string | null> {
  return saveFile(name, await fileBlob(path, server));
}

// Loaded when first needed: the desktop layer reads the window at load, which the unit tests of
// this module's callers do not have.
async function saveFile(name: string, blob: Blob): Promise<string | null> {
  const { saveExportFile } = await import('./desktop');
  return saveExportFile(name, blob);
}

async function json<T>(method: 'GET' | 'POST' | 'DELETE', path: string, options?: RequestOptions): Promise<T> {
  return JSON.parse(await request(method, path, options)) as T;
}

// The name search answers a bare 400 for a query it cannot run; in regex mode that is the
// pattern, which the page's own check of the expression does not read.
function searchRefusal(req: SearchRequest): string {
  return req.mode === 'regex'
    ? 'This regular expression is not valid: check its brackets, repeats and backslashes, or switch the match mode to Wildcard.'
    : 'The server could not run this search: check the expression and the filters.';
}

const CONTENT_SEARCH_REFUSALS = {
  400: 'The server could not read this search: check the text and the options.',
  500: 'The search failed: check the pattern or the expression.',
};

export const api = {
  version: () => json<{ ver: string }>('GET', '/api/ver', { public: true }),
  agreement: () => json<{ agreement: string }>('GET', '/api/agreement', { public: true }),
  login: (username: string, password: string) =>
    json<LoginReply>('POST', '/api/login', {
      public: true,
      body: { username, password },
      messages: { 401: 'Wrong user name or password.' },
    }),
  // The first password of an account that has none yet (the desktop program's first start): the
  // desktop program's token proves that the person at this computer sets it.
  firstStartStatus: () => json<{ password_set: boolean }>('GET', '/api/first_start/status', { public: true }),
  setFirstPassword: (token: string, password: string) =>
    json<{ username: string }>('POST', '/api/first_start/password', {
      public: true,
      headers: { Authorization: token },
      body: { password },
      messages: {
        401: 'The desktop program could not vouch for this page; restart it and try again.',
        409: 'A password is set already: log in with it.',
      },
    }),
  changePassword: (old_password: string, new_password: string) =>
    request('POST', '/api/change_password', {
      body: { old_password, new_password },
      messages: { 401: 'The current password is wrong.' },
    }),
  // Whether `token` passes the token check now; a probe that never ends the session.
  tokenWorks: async (token: string) => {
    try {
      return (await fetch('/api/search_annotations/state', { headers: { Authorization: token } })).ok;
    } catch {
      return false;
    }
  },
  getConfig: () => json<ConfigReply>('GET', '/api/get_config'),
  updateConfig: (update: ConfigUpdate) =>
    request('POST', '/api/update_config', {
      body: update,
      messages: { 401: 'The current password is wrong.', 400: 'The server refused these settings: check each value and save again.' },
    }),
  relaunch: () => request('GET', '/api/relaunch'),
  checkDrives: (items: string[], signal?: AbortSignal) =>
    json<DriveCheckReply>('POST', '/api/drive_list/check', { body: { items }, signal }),
  suggestDrives: (query: string, signal?: AbortSignal) =>
    json<DriveSuggestion[]>('POST', '/api/drive_list/suggest', { body: { query }, signal }),
  bootAutostartStatus: () => json<BootAutostartStatus>('GET', '/api/boot_autostart/status'),
  // Self-update: the check, the download (verified and unpacked by the server), the package saved
  // as a download (fetched with the token in the header, never in a link), the apply.
  updateStatus: () => json<UpdateStatus>('GET', '/api/update/status'),
  downloadUpdate: () => json<UpdateDownloaded>('POST', '/api/update/download'),
  savePackage: async (name: string) => {
    const reply = await send('GET', '/api/update/package', {}, '*/*');
    if (!reply.ok) throw await failure('GET', '/api/update/package', reply, await reply.text(), {}, getToken());
    await saveFile(name, await reply.blob());
  },
  applyUpdate: (version: string) => json<UpdateApplying>('POST', '/api/update/apply', { body: { version } }),
  applyBootAutostart: (current_password: string, enable: boolean) =>
    json<BootAutostartStatus>('POST', '/api/boot_autostart/apply', {
      body: { current_password, enable },
      messages: { 401: 'The current password is wrong.' },
    }),

  // The settings bundle. The export answers {"success","schema","version","backend"}; its text is
  // kept as it came, so the backup file carries every number exactly.
  exportBundle: (current_password: string) =>
    request('POST', '/api/settings_bundle/export', {
      body: { include_tokens: true, current_password },
      passwordCheck: true,
    }),
  // The WebDAV share's settings; a saved change applies after a restart ("restart_required").
  getShareConfig: () => json<ShareConfigReply>('GET', '/api/share_config'),
  updateShareConfig: (update: ShareConfigUpdate) =>
    json<{ success: boolean; restart_required: boolean }>('POST', '/api/share_config', { body: update, passwordCheck: true }),
  importBundle: (current_password: string, file: BundleFileParts) =>
    json<BundleImportReply>('POST', '/api/settings_bundle/import', {
      body: { current_password, overwrite: true, backend: file.backend, schema: file.schema, version: file.version },
      passwordCheck: true,
      messages: { 413: 'The settings file is larger than the server accepts in one request.' },
    }),

  search: (req: SearchRequest, signal?: AbortSignal) =>
    json<ResultPage<SearchResultItem>>('POST', '/api/search', {
      body: req,
      signal,
      messages: { 400: searchRefusal(req) },
    }),
  resetSearchCache: () => request('POST', '/api/search_cache/reset', { body: { scope: 'search' } }),
  scopeTargets: () => json<ScopeTarget[]>('GET', '/api/search_scope_targets'),
  liveStatus: () => json<LiveStatus>('GET', '/api/search_live_status'),
  spaceMap: (req: SpaceMapRequest, signal?: AbortSignal) =>
    json<SpaceMapReply>('POST', '/api/search_space_map', {
      body: req,
      signal,
      messages: { 400: 'The server could not draw this space map: check the search text.' },
    }),

  annotationState: () => json<AnnotationState>('GET', '/api/search_annotations/state'),
  annotationEntries: () => json<{ entries: AnnotationEntry[] }>('GET', '/api/search_annotations/entries'),
  setAnnotationsEnabled: (enabled: boolean) => request('POST', '/api/search_annotations/enabled', { body: { enabled } }),
  pin: (server_name: string, full_path: string, pinned: boolean) =>
    request('POST', '/api/search_annotations/pin', { body: { server_name, full_path, pinned } }),
  assignGroup: (server_name: string, full_path: string, group_id: string | null) =>
    request('POST', '/api/search_annotations/group/assign', { body: { server_name, full_path, group_id } }),
  createGroup: (name: string, color: string) =>
    request('POST', '/api/search_annotations/group/create', { body: { name, color } }),
  updateGroup: (id: string, name: string, color: string) =>
    request('POST', '/api/search_annotations/group/update', { body: { id, name, color } }),
  deleteGroup: (id: string) => request('POST', '/api/search_annotations/group/delete', { body: { id } }),

  // Content indexing. Saving the rules answers once the run with them has ended.
  contentStatus: () => json<ContentStatus>('POST', '/api/content_status'),
  contentSearch: (body: ContentSearchRequest) =>
    json<ResultPage<ContentSearchRow>>('POST', '/api/content_search', {
      body,
      messages: CONTENT_SEARCH_REFUSALS,
    }),
  // A peer's row is previewed by that peer: the request names it in "x-proxy".
  contentMatchPreview: (body: ContentMatchPreviewRequest, server?: string) =>
    json<ContentMatchPreview>('POST', '/api/content_match_preview', { body, headers: server ? { 'x-proxy': server } : undefined }),
  stopContentIndexing: () => json<{ status: 'stopping' | 'idle' }>('POST', '/api/content_index_stop'),
  getRules: () => json<ContentRules>('GET', '/api/get_rules'),
  writeRules: (rules: ContentRules) => json<WriteRulesReply>('POST', '/api/write_rules', { body: rules }),
  contentRuleMatches: (rules: ContentRules) => json<RuleMatchCounts>('POST', '/api/content_rules/matches', { body: rules }),
  // Acting on results: open with the default application (or run), show in the file manager, the
  // first entries of a folder, and one uploaded file (or folder list) into a folder.
  openFile: (path: string, admin = false) =>
    json<{ message: string; status: string }>('POST', '/api/openfile', { body: { path, work_folder: '', admin } }),
  locate: (path: string) => request('GET', `/api/locate?path=${pathParam(path)}`),
  folderPreview: (path: string, limit?: number, signal?: AbortSignal) =>
    json<FolderPreview>('POST', '/api/folder_preview', { body: limit === undefined ? { path } : { path, limit }, signal }),
  upload: (folder: string, form: FormData) =>
    json<UploadReply>('POST', `/api/upload/${pathParam(folder)}`, {
      form,
      messages: { 413: 'The upload is larger than the server accepts.' },
    }),
};

// The language-model chat: its settings, one chat turn (whole or streamed) and the text or picture
// of a file to attach.
export const llmApi = {
  getConfig: () => json<LlmConfig>('GET', '/api/llm_config'),
  saveConfig: (config: LlmConfig) => json<LlmConfig>('POST', '/api/llm_config', { body: config }),
  chat: (req: LlmChatRequest, signal?: AbortSignal) => json<LlmChatReply>('POST', '/api/llm_chat', { body: { ...req, stream: false }, signal }),
  extractFile: (path: string) => json<FileExtractReply>('POST', '/api/file_extract_text', { body: { path } }),
  // A streamed turn: each line of the reply as it arrives. Refusals before the stream (a missing
  // profile, a provider error) throw like every other call; failures inside it arrive as events.
  chatStream: async (req: LlmChatRequest, onEvent: (event: LlmStreamEvent) => void, signal?: AbortSignal): Promise<void> => {
    const options: RequestOptions = { body: { ...req, stream: true }, signal };
    const reply = await send('POST', '/api/llm_chat', options, 'application/x-ndjson');
    if (!reply.ok || !reply.body) throw await failure('POST', '/api/llm_chat', reply, await reply.text(), options, getToken());
    const reader = reply.body.getReader();
    const decoder = new TextDecoder();
    let pending = '';
    const emit = (line: string) => {
      if (line.trim() === '') return;
      try {
        onEvent(JSON.parse(line) as LlmStreamEvent);
      } catch {
        // Not one of our lines: skipped, as the daemon skips a provider's.
      }
    };
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      pending += decoder.decode(value, { stream: true });
      let at: number;
      while ((at = pending.indexOf('\n')) >= 0) {
        emit(pending.slice(0, at));
        pending = pending.slice(at + 1);
      }
    }
    emit(pending + decoder.decode());
  },
};

// The duplicate finder: start a job, poll it, read and clear the groups it found.
export const duplicateApi = {
  search: (req: DuplicateSearchRequest) =>
    json<{ status: string }>('POST', '/api/duplicate_search', {
      body: req,
      messages: { 400: 'The server could not start this duplicate search: check the search and the drives.' },
    }),
  progress: () => json<DuplicateProgress>('GET', '/api/duplicate_progress'),
  page: (start: number, end: number) => json<DuplicatePage>('POST', '/api/duplicate_page', { body: { start, end } }),
  clear: (group_ids: string[]) =>
    json<{ total_groups: number; total_files: number }>('POST', '/api/duplicate_clear', { body: { group_ids } }),
};

// Result lists with their row icons, the quick launcher and the launcher groups. The pages ask for
// 32 px icons; the reply's "icons" array (aligned with the rows) is put onto the rows.
import type { InlineIcon, LauncherGroups, WithIcon } from './types';

export const ROW_ICON_SIZE = 32;

function withIcons<Row>(page: ResultPage<Row> & { icons?: (InlineIcon | null)[] }): ResultPage<WithIcon<Row>> {
  const { icons, ...rest } = page;
  return { ...rest, data: page.data.map((row, i) => ({ ...row, icon: icons?.[i] ?? null })) };
}

export const launcherApi = {
  // The request defaults of the quick launcher: launchable things first, by full path.
  quickLauncher: (text: string, start: number, end: number, signal?: AbortSignal) =>
    json<ResultPage<SearchResultItem>>('POST', '/api/quick_launcher', {
      body: {
        mode: 'wildcard',
        search_content: text,
        case_sensitive: false,
        search_by: 'full_path',
        sort_by: 'modified',
        sort_asc: false,
        content_plugin: [''],
        kind: 0,
        pin_priority: false,
        use_groups: false,
        start,
        end,
        highlight: 'match',
        inline_icon: { size: ROW_ICON_SIZE },
      },
      signal,
      messages: { 400: 'The quick launcher could not run this search: check what you typed.' },
    }).then(withIcons),
  searchWithIcons: (req: SearchRequest, signal?: AbortSignal) =>
    json<ResultPage<SearchResultItem>>('POST', '/api/search', {
      body: { ...req, inline_icon: { size: ROW_ICON_SIZE } },
      signal,
      messages: { 400: searchRefusal(req) },
    }).then(withIcons),
  contentSearchWithIcons: (body: ContentSearchRequest) =>
    json<ResultPage<ContentSearchRow>>('POST', '/api/content_search', {
      body: { ...body, inline_icon: { size: ROW_ICON_SIZE } },
      messages: CONTENT_SEARCH_REFUSALS,
    }).then(withIcons),
  getGroups: () => json<LauncherGroups>('GET', '/api/launcher_groups'),
  saveGroups: (groups: LauncherGroups['groups']) =>
    json<{ success: boolean }>('POST', '/api/launcher_groups', { body: { groups } }),
};

// Browser bookmarks: search over every server, the sources view, opening and site icons.
export const bookmarkApi = {
  // A pattern that does not compile is answered {"error": "invalid_regex", "message": ...}: the
  // message is what the person can act on.
  search: async (req: BookmarkSearchRequest): Promise<BookmarkSearchResponse> => {
    try {
      return await json<BookmarkSearchResponse>('POST', '/api/bookmarks/search', { body: req });
    } catch (err) {
      if (err instanceof ApiError && err.serverText === 'invalid_regex') {
        let detail = '';
        try {
          detail = String((JSON.parse(err.body) as { message?: unknown }).message ?? '');
        } catch {
          // Not JSON: keep the bare text.
        }
        throw new ApiError(`The pattern does not compile: ${detail}`, err.status, err.body, err.serverText);
      }
      throw err;
    }
  },
  sources: () => json<BookmarkSourcesResponse>('POST', '/api/bookmarks/sources', { body: {} }),
  // A peer's bookmark opens on that peer's desktop: the request goes there through "x-proxy".
  open: (url: string, source_id: string, mode: 'source' | 'default', server?: string) =>
    json<BookmarkOpenReply>('POST', '/api/bookmarks/open', {
      body: { url, source_id, mode },
      headers: server ? { 'x-proxy': server } : undefined,
    }),
  // The icon of a site as an object URL, or null; the token goes in the header, never in a link.
  favicon: async (url: string): Promise<string | null> => {
    const token = getToken();
    const reply = await fetch(`/api/bookmarks/favicon?url=${encodeURIComponent(url)}`, {
      headers: token ? { Authorization: token } : {},
    });
    if (!reply.ok) return null;
    return URL.createObjectURL(await reply.blob());
  },
};

// Other instances: registering them (the daemon logs in and keeps them logged in), and acting on a
// peer's files through this daemon, which forwards a request that names the peer in "x-proxy".
// `background`: a refresh the user did not ask for; its 401 (a token a password change has just
// replaced) leaves the session to the page's own calls.
function remoteCall<T>(method: 'GET' | 'POST' | 'DELETE', path: string, body?: unknown, proxy?: string, background = false): Promise<T> {
  return json<T>(method, path, { body, background, headers: proxy === undefined ? undefined : { 'x-proxy': proxy } });
}

export const remoteApi = {
  list: (background = false) => remoteCall<LoginRemoteReply>('GET', '/api/login_remote', undefined, undefined, background),
  // Answers once every login has ended (a few seconds at most for an unreachable server).
  register: (server: RemoteServerInput) => remoteCall<LoginRemoteReply>('POST', '/api/login_remote', { remote_servers: [server] }),
  remove: (name: string) =>
    remoteCall<LoginRemoteReply>('DELETE', '/api/login_remote', {
      remote_servers: [{ name, base_url: '', protocol: 0, username: 'root', password: 'root' }],
    }),
  folder: (server: string, path: string) => remoteCall<FolderPreview>('POST', '/api/folder_preview', { path, limit: 200 }, server),
};

// The audio index: its status, its stop, and its rules (saving starts a rescan and answers at once).
export const audioApi = {
  status: (background = false) => json<AudioStatus>('GET', '/api/audio_status', { background }),
  stop: () => json<{ status: 'stopping' | 'idle' }>('POST', '/api/audio_index_stop'),
  rules: () => json<AudioRules>('GET', '/api/audio_rules'),
  saveRules: (rules: AudioRules) => json<{ status: string }>('POST', '/api/audio_rules', { body: rules }),
  ruleMatches: (rules: AudioRules) => json<RuleMatchCounts>('POST', '/api/audio_rules/matches', { body: rules }),
};

// Remote disks: another instance's files mounted into this server's name search.
export const mountApi = {
  list: (background = false) => remoteCall<MountStatusReply>('GET', '/api/mount', undefined, undefined, background),
  // Answers once the peer has sent its whole index (or failed).
  mount: (name: string, autoMount: boolean, follow: boolean, callbackUrl: string) =>
    remoteCall<MountStatusReply>('POST', '/api/mount', {
      server_names: [{ name, monitor: follow, auto_mount: autoMount }],
      call_back: { protocol: callbackUrl.startsWith('https:') ? 2 : 1, base_url: callbackUrl },
    }),
  unmount: (name: string) =>
    remoteCall<MountStatusReply>('POST', '/api/unmount', {
      server_names: [{ name, monitor: false }],
      call_back: { protocol: 1, base_url: '' },
    }),
};

// Visual indexing: its status and stop, and the rules that choose the pictures and videos.
export const visualApi = {
  // A background poll: a refused token (a restart after a password change) is shown, and the
  // session is left to the page's own calls to end.
  status: () => json<VisualStatus>('GET', '/api/visual_status', { messages: { 401: 'The login is no longer valid: log in again.' } }),
  stop: () => json<{ status: 'stopping' | 'idle' }>('POST', '/api/visual_index_stop'),
  getRules: () => json<VisualRules>('GET', '/api/visual_rules'),
  writeRules: (rules: VisualRules) => json<{ status: string }>('POST', '/api/visual_rules', { body: rules }),
  ruleMatches: (rules: VisualRules) => json<RuleMatchCounts>('POST', '/api/visual_rules/matches', { body: rules }),
};

// Global hot keys and the desktop clipboard. The clipboard routes answer {success, message}; a
// refusal carries its message, which the error path shows as it is.
export const desktopApi = {
  hotkeyStatus: () => json<import('./types').HotkeyStatus>('GET', '/api/hotkeys/status'),
  // 1 copy, 2 cut.
  clipboardFiles: (files: string[], operation: 1 | 2) =>
    json<import('./types').ClipboardReply>('POST', '/api/clipboard', { body: { files, operation } }),
  clipboardImage: () => json<import('./types').ClipboardImageReply>('GET', '/api/clipboard/image'),
  // Whether the daemon can reach this person's desktop at all (a request of this computer, and a
  // display): the file clipboard buttons are offered only then.
  clipboardStatus: () => json<{ available: boolean; reason: string }>('GET', '/api/clipboard/status'),
};

// The audio search: a clip (uploaded, or a path on the daemon's machine) and its options as a form.
export const audioSearchApi = {
  search: (form: FormData, signal?: AbortSignal) =>
    json<AudioSearchReply>('POST', '/api/audio_search', { form, signal }),
};

// Folder sync: the configuration (saved with the account password), the roots of this or another
// server ("x-proxy"), runs, their statuses and the conflicts.
export const syncApi = {
  getConfig: () => json<SyncConfig>('GET', '/api/sync/config'),
  saveConfig: (update: Omit<SyncConfig, 'device_id'> & { current_password: string; device_id: string | null }) =>
    request('POST', '/api/sync/config', { body: update, passwordCheck: true }),
  roots: (server?: string) => json<SyncRootsReply>('GET', '/api/sync/roots', server ? { headers: { 'x-proxy': server } } : undefined),
  run: (link_ids: string[]) => json<{ started: string[]; skipped: string[] }>('POST', '/api/sync/run', { body: { link_ids } }),
  status: () => json<{ statuses: SyncLinkStatus[] }>('GET', '/api/sync/status', { background: true }),
  conflicts: () => json<{ conflicts: SyncConflict[] }>('GET', '/api/sync/conflicts', { background: true }),
  clearConflict: (id: number) => request('POST', `/api/sync/conflicts?id=${id}`),
  workDirs: () => json<{ roots: SyncWorkDir[] }>('GET', '/api/sync/work_dir', { background: true }),
  clearWorkDir: (root_id: string) => json<SyncWorkDir>('POST', '/api/sync/work_dir/clear', { body: { root_id } }),
};

// Visual search: a picture or clip (or a path on the daemon's machine) in a form, named by a query
// id of the page's own so that its stage can be polled and the query cancelled.
export const visualSearchApi = {
  search: (form: FormData, queryId: string, signal?: AbortSignal) =>
    json<VisualSearchReply>('POST', '/api/visual_search', { form, signal, headers: { 'X-Visual-Query-Id': queryId } }),
  task: (queryId: string) =>
    json<VisualQueryTaskStatus>('GET', `/api/visual_query_task/${encodeURIComponent(queryId)}`, { background: true }),
  cancel: (queryId: string) =>
    json<{ cancelled: boolean }>('DELETE', `/api/visual_query_task/${encodeURIComponent(queryId)}`),
};

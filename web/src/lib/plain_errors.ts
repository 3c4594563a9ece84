// Server texts in plain words. Routes answer with short technical texts (some of them fixed, and
// read by other tools), so the page shows a sentence a person can act on instead, and keeps the
// technical text (the route, its status, the server's own words) for a "Details" toggle beside the
// sentence. One table, so every page says the same thing for the same refusal.

export interface PlainContext {
  // The other server the request was for ("x-proxy"), when it went through this one.
  peer?: string;
}

interface Rule {
  // The server's text: an exact text, or a pattern it matches.
  match: string | RegExp;
  sentence: (context: PlainContext, text: string, found: RegExpMatchArray | null) => string;
}

const peerName = (context: PlainContext) => context.peer || 'the other server';

const RULES: Rule[] = [
  {
    match: 'Unable to resolve real user',
    sentence: () =>
      'The server cannot tell which desktop user to act for, so it cannot open or show files on a desktop. Log in to the desktop on that computer and try again.',
  },
  {
    match: 'Unable to resolve non-root user',
    sentence: () =>
      'The server runs as the administrator and cannot find the desktop user to act for. Start the program from a desktop session and try again.',
  },
  {
    match: 'proxy key unregistered',
    sentence: (c) => `This server is not logged in to ${peerName(c)}. Log in to it again under Settings › Remote servers.`,
  },
  {
    // Before the unreachable rule: a refusal over either protocol is the answer that matters. A
    // server that holds logins after failed ones answers the same 401 (so a guesser cannot tell),
    // for at most half a minute after the last failure.
    match: /^remote login failed: 401\b|h[23]=remote login failed: 401\b/,
    sentence: (c) =>
      `${peerName(c)} refused the user name or password. If they are right, ${peerName(c)} may be holding logins after failed ones: try again in half a minute.`,
  },
  {
    // Anywhere: a login tried over HTTP/3 and then HTTP/2 names both failures in one text.
    match: /error sending request for url/,
    sentence: (c) => `${peerName(c)} cannot be reached: check that it is running and that its address is right.`,
  },
  { match: 'Path is not a file', sentence: () => 'This is a folder, not a file: only files can be downloaded.' },
  { match: 'Failed to serve file', sentence: () => 'The server could not read this file.' },
  // The content search's expression parser: an operator with nothing on one side.
  {
    match: /\b(And|Or) missing (left|right) child\b/,
    sentence: (_c, _t, m) => `Put a word ${m?.[2] === 'left' ? 'before' : 'after'} <${m?.[1].toLowerCase()}>, or remove it: it joins two words.`,
  },
  { match: 'NOT operator missing child', sentence: () => 'Put a word after <not>, or remove it.' },
  { match: /^Empty expression$/, sentence: () => 'The expression holds no word to look for: type a word between the operators.' },
  {
    // The content index's regular expressions; the name search's refusal carries no text and is
    // told at its call.
    match: /RegexQueryError/,
    sentence: () => 'This regular expression is not valid: check its brackets, repeats and backslashes, or choose another match mode.',
  },
  {
    match: 'Invalid query path',
    sentence: () => 'There is no file at this path on the server: give the full path of a file (it starts with /), or choose a file instead.',
  },
  { match: 'Missing query file', sentence: () => 'Choose a file, or give the path of one on the server.' },
  {
    match: 'directory does not exist',
    sentence: (c) => `This folder does not exist${c.peer ? ` on ${c.peer}` : ''}: check the path, or go up to a folder that exists.`,
  },
  {
    match: 'No display available',
    sentence: () => 'The server cannot reach a desktop here, so it cannot use the desktop clipboard: use Copy path instead.',
  },
];

// A whole HTML page where a short text was expected (another server's error page): its title, or
// its first heading, as one line.
export function htmlPageText(text: string): string | null {
  if (!/^\s*(<!doctype html|<html)/i.test(text) && !/<\/(html|body|head)>/i.test(text)) return null;
  const pick = (tag: string) => text.match(new RegExp(`<${tag}[^>]*>([\\s\\S]*?)</${tag}>`, 'i'))?.[1];
  const raw = pick('title') ?? pick('h1') ?? '';
  const words = raw.replace(/<[^>]*>/g, ' ').replace(/&nbsp;/g, ' ').replace(/\s+/g, ' ').trim();
  return words ? `The other server answered with an error page: ${words}` : 'The other server answered with an error page.';
}

// The sentence to show for a server's text: the table's sentence, a whole HTML page cut to its
// title, or the text as it came. A sentence that differs from the text keeps the text as its
// details.
export function plainServerText(text: string, context: PlainContext = {}): string {
  const shown = plainSentence(text, context);
  noteDetails(shown, text);
  return shown;
}

function plainSentence(text: string, context: PlainContext): string {
  const page = htmlPageText(text);
  if (page !== null) return page;
  // A failure text may carry a prefix of its own ("Failed: ", a server name): the rule is looked
  // for anywhere a sentence of the server could start.
  for (const rule of RULES) {
    if (typeof rule.match === 'string') {
      if (text.includes(rule.match)) return rule.sentence(context, text, null);
      continue;
    }
    const found = text.match(rule.match);
    if (found) return rule.sentence(context, text, found);
  }
  return text;
}

// The technical text behind each sentence shown, by the sentence. Pages keep errors as the strings
// they show, so the "Details" toggle finds what the sentence stands for here; the same sentence
// keeps the details of its latest occurrence. Bounded: the oldest are forgotten first.
const DETAILS_KEPT = 200;
const details = new Map<string, string>();

export function noteDetails(shown: string, technical: string): void {
  if (!shown || !technical || technical === shown) return;
  details.delete(shown);
  details.set(shown, technical);
  if (details.size > DETAILS_KEPT) details.delete(details.keys().next().value as string);
}

export function detailsOf(shown: string): string | undefined {
  return details.get(shown);
}

// The server's standard descriptions of bare statuses: they say nothing a caller's own text does
// not, so they give way to it.
export const GENERIC_BRIEFS = new Set([
  'The request could not be understood by the server due to malformed syntax.',
  'The request requires user authentication.',
  'The server refused to authorize the request.',
  'The requested resource could not be found.',
  'The request could not be processed because of a conflict in the request.',
  'The request is larger than the server is willing or able to process.',
  'The server encountered an internal error while processing this request.',
  'The server is currently unavailable.',
  'The server did not receive a timely response from an upstream server.',
]);

// Sentences for replies that carry a bare status, used when the caller gives none. The status
// itself is in the details.
export const STATUS_TEXT: Record<number, string> = {
  400: 'The server could not use this request: check what you typed and try again.',
  401: 'Your login has ended: log in again.',
  403: 'The server does not allow this.',
  404: 'This was not found on the server: it may have been moved or deleted.',
  409: 'The data changed on the server meanwhile: reload the page and try again.',
  413: 'This is larger than the server accepts.',
  500: 'Something went wrong on the server while doing this: try again, and if it fails again its log says why.',
  502: 'The other server could not be reached: check that it is running.',
  503: 'The server is busy or starting: try again in a moment.',
  504: 'The other server did not answer in time: try again in a moment.',
};

export function statusText(status: number): string {
  return STATUS_TEXT[status] ?? 'The server could not do this: try again in a moment.';
}

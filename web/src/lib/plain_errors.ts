// Server texts in plain words. Routes answer with short technical texts (some of them fixed, and
// read by other tools), so the page keeps the server's text and puts a sentence a person can act
// on in front of it. One table, so every page says the same thing for the same refusal.

export interface PlainContext {
  // The other server the request was for ("x-proxy"), when it went through this one.
  peer?: string;
}

interface Rule {
  // The server's text: an exact text, or a pattern it matches.
  match: string | RegExp;
  sentence: (context: PlainContext, text: string) => string;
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

// The text to show for a server's text: the table's sentence with the server's text beside it,
// a whole HTML page cut to its title, or the text as it came.
export function plainServerText(text: string, context: PlainContext = {}): string {
  const page = htmlPageText(text);
  if (page !== null) return page;
  // A failure text may carry a prefix of its own ("Failed: ", a server name): the rule is looked
  // for anywhere a sentence of the server could start.
  for (const rule of RULES) {
    const hit = typeof rule.match === 'string' ? text.includes(rule.match) : rule.match.test(text);
    if (hit) return `${rule.sentence(context, text)} (${text})`;
  }
  return text;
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

// Sentences for replies that carry a bare status, used when the caller gives none.
export const STATUS_TEXT: Record<number, string> = {
  400: 'The server could not use this request (400).',
  401: 'Your login has ended; please log in again (401).',
  403: 'The server does not allow this (403).',
  404: 'Not found on the server (404).',
  409: 'The data changed on the server meanwhile (409).',
  413: 'This is larger than the server accepts (413).',
  500: 'Something went wrong on the server while doing this (500). Its log says more; trying again may help.',
  502: 'The other server could not be reached (502).',
  503: 'The server is busy or starting; try again in a moment (503).',
  504: 'The other server did not answer in time (504).',
};

export function statusText(status: number): string {
  return STATUS_TEXT[status] ?? `The server answered ${status}.`;
}

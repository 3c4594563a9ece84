// The language-model chat against a real daemon and a stand-in provider: a small HTTP server in
// this test that speaks the three wire formats (OpenAI-style server-sent events, Anthropic-style
// events, Ollama-style JSON lines) and records what it was sent. Nothing leaves the machine.
import fs from 'node:fs';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { apiToken, startDaemon, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'llm-pass-1';
const SECRET = 'sk-stand-in-secret-0451';

interface Received {
  path: string;
  headers: http.IncomingHttpHeaders;
  body: Record<string, unknown>;
}

let daemon: Daemon;
let provider: http.Server;
let providerUrl = '';
const received: Received[] = [];

// Each piece goes out as its own write, a little apart, so the daemon relays while the provider
// still writes.
function reply(res: http.ServerResponse, type: string, pieces: string[]): void {
  res.writeHead(200, { 'Content-Type': type });
  let i = 0;
  const next = () => {
    if (i === pieces.length) return res.end();
    res.write(pieces[i++]);
    setTimeout(next, 30);
  };
  next();
}

function answer(words: string[], kind: string, stream: boolean, res: http.ServerResponse): void {
  if (!stream) {
    const text = words.join('');
    if (kind === 'openai') return void res.end(JSON.stringify({ choices: [{ message: { content: text } }] }));
    if (kind === 'anthropic') return void res.end(JSON.stringify({ content: [{ type: 'text', text }] }));
    return void res.end(JSON.stringify({ message: { content: text }, done: true }));
  }
  if (kind === 'openai')
    return reply(res, 'text/event-stream', [...words.map((w) => `data: ${JSON.stringify({ choices: [{ delta: { content: w } }] })}\r\n\r\n`), 'data: [DONE]\r\n\r\n']);
  if (kind === 'anthropic')
    return reply(res, 'text/event-stream', [
      ...words.map((w) => `event: content_block_delta\ndata: ${JSON.stringify({ type: 'content_block_delta', delta: { type: 'text_delta', text: w } })}\n\n`),
      'event: message_stop\ndata: {"type":"message_stop"}\n\n',
    ]);
  return reply(res, 'application/x-ndjson', [...words.map((w) => `${JSON.stringify({ message: { content: w }, done: false })}\n`), '{"done":true}\n']);
}

test.beforeAll(async () => {
  provider = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const parsed = JSON.parse(body) as Record<string, unknown>;
      received.push({ path: req.url ?? '', headers: req.headers, body: parsed });
      const kind = req.url === '/v1/messages' ? 'anthropic' : req.url === '/api/chat' ? 'ollama' : 'openai';
      const messages = parsed.messages as { content: unknown }[];
      const last = JSON.stringify(messages[messages.length - 1]?.content ?? '');
      const words = last.includes('Report-42') ? ['The file ', 'mentions ', 'Report-42.'] : ['Hello ', 'from ', kind, ' ✓'];
      answer(words, kind, parsed.stream === true, res);
    });
  });
  await new Promise<void>((resolve) => provider.listen(0, '127.0.0.1', resolve));
  providerUrl = `http://127.0.0.1:${(provider.address() as AddressInfo).port}`;
  daemon = await startDaemon({ password: PASSWORD, tree: (root) => fs.writeFileSync(path.join(root, 'notes.txt'), 'see Report-42 for details') });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
  await new Promise((r) => provider?.close(r));
});

async function post(token: string, route: string, body: unknown): Promise<{ status: number; type: string; text: string }> {
  const r = await fetch(`${daemon.url}${route}`, { method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: token }, body: JSON.stringify(body) });
  return { status: r.status, type: r.headers.get('content-type') ?? '', text: await r.text() };
}

test('the settings routes normalise, keep tokens back, and the chat streams every dialect', async () => {
  const token = await apiToken(daemon, PASSWORD);
  const posted = await post(token, '/api/llm_config', {
    active_profile_id: '',
    profiles: [
      { id: 'a', name: 'One', provider: ' OpenAI ', base_url: `${providerUrl}//`, model: 'gpt-x', api_token: SECRET },
      { id: 'a', name: 'Two', provider: 'claude', base_url: providerUrl, model: 'c-1', api_token: SECRET },
      { id: 'a', name: 'Three', provider: ' Ollama ', base_url: providerUrl, model: 'llama' },
    ],
  });
  expect(posted.status).toBe(200);
  const config = JSON.parse(posted.text);
  expect(config.profiles.map((p: { id: string }) => p.id)).toEqual(['a', 'a-2', 'a-3']);
  expect(config.profiles.map((p: { provider: string }) => p.provider)).toEqual(['openai', 'claude', 'ollama']);
  expect(config.profiles[0].base_url).toBe(providerUrl);
  expect(config.profiles.every((p: { api_token: string }) => p.api_token === '')).toBe(true);
  expect(config.active_profile_id).toBe('a');
  expect(fs.statSync(path.join(daemon.dir, 'config', 'llm_config.json')).mode & 0o777).toBe(0o600);

  for (const [id, kind] of [
    ['a', 'openai'],
    ['a-2', 'anthropic'],
    ['a-3', 'ollama'],
  ]) {
    const streamed = await post(token, '/api/llm_chat', { profile_id: id, messages: [{ role: 'user', content: 'hi' }] });
    expect(streamed.status).toBe(200);
    expect(streamed.type).toBe('application/x-ndjson; charset=utf-8');
    expect(streamed.text).toBe(
      ['Hello ', 'from ', kind, ' ✓'].map((w) => `{"content":${JSON.stringify(w)},"type":"delta"}\n`).join('') + '{"type":"done"}\n',
    );
    const whole = await post(token, '/api/llm_chat', { profile_id: id, stream: false, messages: [{ role: 'user', content: 'hi' }] });
    expect(Object.keys(JSON.parse(whole.text))).toEqual(['content', 'provider', 'raw']);
    expect(JSON.parse(whole.text).content).toBe(`Hello from ${kind} ✓`);
  }
  const seen = received.slice(-6);
  expect(seen[0].headers.authorization).toBe(`Bearer ${SECRET}`);
  expect(seen[2].headers['x-api-key']).toBe(SECRET);
  expect(seen[2].headers['anthropic-version']).toBe('2023-06-01');
  expect(seen[4].headers.authorization).toBeUndefined();

  // Another address never receives the stored token; the daemon's own files are not readable.
  const elsewhere = await post(token, '/api/llm_chat', { profile_id: 'a', base_url: 'http://127.0.0.1:9', messages: [{ role: 'user', content: 'x' }] });
  expect(elsewhere.status).toBe(400);
  expect(JSON.parse(elsewhere.text).error).toBe('API token is required for this provider');
  const own = await post(token, '/api/file_extract_text', { path: 'config/llm_config.json' });
  expect(own.status).toBe(403);
  for (const text of [posted.text, own.text, fs.readFileSync(daemon.log, 'utf8')]) expect(text).not.toContain(SECRET);
});

test('the chat page streams an answer about an attached file; the settings panel tests a profile', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const panel = page.getByRole('region', { name: 'Language models' });
  const two = panel.getByRole('group', { name: 'Profile Two' });
  await expect(two.getByLabel('API token')).toHaveValue('');
  await two.getByRole('button', { name: 'Test connection' }).click();
  await expect(panel.getByRole('status')).toHaveText('Two: the anthropic provider answered "Hello from anthropic ✓".');
  await panel.getByRole('group', { name: 'Profile Three' }).getByLabel('Default profile for the chat').check();
  await panel.getByRole('button', { name: 'Save language models' }).click();
  await expect(panel.getByRole('status')).toHaveText('The language-model settings were saved.');

  await page.getByRole('link', { name: 'Chat' }).click();
  await expect(page.getByRole('combobox', { name: 'Profile' })).toHaveValue('a-3');
  await page.getByLabel('File path').fill(path.join(daemon.root, 'notes.txt'));
  await page.getByRole('button', { name: 'Attach file' }).click();
  await expect(page.getByRole('list', { name: 'Attachments' })).toContainText('notes.txt (text, 25 characters)');
  await page.getByRole('textbox', { name: 'Message' }).fill('What does it mention?');
  await page.getByRole('button', { name: 'Send' }).click();
  const log = page.getByRole('list', { name: 'Conversation' });
  await expect(log.getByRole('listitem', { name: 'Model' })).toHaveText('The file mentions Report-42.');
  // The model got the file's text; the conversation shows the file as a chip, not its text.
  const mine = log.getByRole('listitem', { name: 'You' });
  await expect(mine.getByRole('list', { name: 'Attached files' })).toHaveText('notes.txt (text, 25 characters)');
  await expect(mine.locator('pre')).toHaveText('What does it mention?');
  await expect(mine).not.toContainText('see Report-42 for details');
  const sent = received[received.length - 1];
  expect(sent.path).toBe('/api/chat');
  expect(JSON.stringify(sent.body)).toContain('see Report-42 for details');
  await screenshot(page, 'llm-chat');

  // A file the daemon keeps for itself is refused with the route's own text.
  await page.getByLabel('File path').fill('config/llm_config.json');
  await page.getByRole('button', { name: 'Attach file' }).click();
  await expect(page.getByRole('alert')).toHaveText("path is one of the backend's own working files");
});

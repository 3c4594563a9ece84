// The chat page: a conversation with a language model of the configured profiles, answers shown
// as they stream in, and files of this machine attached by path (their text, or a picture for
// profiles that send pictures). An attached file goes to the model whole but shows in the
// conversation as a chip with its name: its text can be tens of thousands of characters.
import { useEffect, useRef, useState } from 'preact/hooks';
import { llmApi } from '../lib/api';
import { linkClick } from '../lib/router';
import type { ChatMessage, ChatPart, FileExtractReply, LlmConfig } from '../lib/types';
import { Notice } from '../components/notice';

interface Attachment {
  path: string;
  part: ChatPart;
  note: string;
}

// What a file adds to the next message, or why it adds nothing.
function attachmentOf(file: FileExtractReply, vision: boolean): Attachment | string {
  if (file.kind === 'text' && file.text !== undefined) {
    const cut = file.truncated ? ` (first ${file.text.length} of ${file.char_count} characters)` : '';
    return { path: file.path, part: { type: 'text', text: `File ${file.path}${cut}:\n${file.text}` }, note: `text, ${file.char_count} characters${file.truncated ? ', cut' : ''}` };
  }
  if (file.kind === 'image' && file.base64 !== undefined) {
    if (!vision) return 'This profile does not send pictures (turn on "Send pictures" in its settings).';
    return { path: file.path, part: { type: 'image_url', image_url: { url: `data:${file.media_type};base64,${file.base64}` } }, note: 'picture' };
  }
  return file.message ?? 'This file cannot be attached.';
}

const textOf = (m: ChatMessage): string =>
  typeof m.content === 'string' ? m.content : m.content.map((p) => (p.type === 'text' ? p.text : '[picture]')).join('\n');

// One turn of the conversation: the message as the model gets it, and for the person's own turns
// what they typed and the files they attached.
interface Turn {
  message: ChatMessage;
  typed?: string;
  attachments?: Attachment[];
}

function AttachmentChip({ attachment, onRemove }: { attachment: Attachment; onRemove?: () => void }) {
  const name = attachment.path.slice(attachment.path.lastIndexOf('/') + 1) || attachment.path;
  return (
    <span class="chip" title={attachment.path}>
      <span class="chip-name">{name}</span> <span class="muted">({attachment.note})</span>
      {onRemove && (
        <button class="link" type="button" aria-label={`Remove ${name}`} onClick={onRemove}>
          ×
        </button>
      )}
    </span>
  );
}

export function LlmChatPage() {
  const [config, setConfig] = useState<LlmConfig | null>(null);
  const [profileId, setProfileId] = useState('');
  const [turns, setTurns] = useState<Turn[]>([]);
  const [draft, setDraft] = useState('');
  const [filePath, setFilePath] = useState('');
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const abort = useRef<AbortController | null>(null);

  useEffect(() => {
    llmApi.getConfig().then(
      (c) => {
        setConfig(c);
        setProfileId(c.active_profile_id);
      },
      (e: Error) => setError(e.message),
    );
    return () => abort.current?.abort();
  }, []);

  const profile = config?.profiles.find((p) => p.id === profileId);

  const attach = async (event: Event) => {
    event.preventDefault();
    setError('');
    try {
      const found = attachmentOf(await llmApi.extractFile(filePath), profile?.enable_vision ?? false);
      if (typeof found === 'string') setError(found);
      else {
        setAttachments((a) => [...a, found]);
        setFilePath('');
      }
    } catch (e) {
      setError((e as Error).message);
    }
  };

  const send = async (event: Event) => {
    event.preventDefault();
    if (!draft.trim() && attachments.length === 0) return;
    setError('');
    const content: ChatMessage['content'] = attachments.length === 0 ? draft : [...attachments.map((a) => a.part), { type: 'text', text: draft }];
    const mine: Turn = { message: { role: 'user', content }, typed: draft, attachments };
    const history: ChatMessage[] = [...turns.map((t) => t.message), mine.message];
    setTurns([...turns, mine, { message: { role: 'assistant', content: '' } }]);
    setDraft('');
    setAttachments([]);
    setBusy(true);
    const controller = new AbortController();
    abort.current = controller;
    const setAnswer = (change: (text: string) => string) =>
      setTurns((list) =>
        list.map((t, i) => (i === list.length - 1 ? { message: { ...t.message, content: change(t.message.content as string) } } : t)),
      );
    try {
      const request = { messages: history, profile_id: profileId || undefined };
      if (profile && !profile.stream) {
        const reply = await llmApi.chat(request, controller.signal);
        setAnswer(() => reply.content);
      } else {
        await llmApi.chatStream(
          request,
          (e) => {
            if (e.type === 'delta') setAnswer((t) => t + e.content);
            else if (e.type === 'error') setError(e.message);
          },
          controller.signal,
        );
      }
    } catch (e) {
      if ((e as Error).name !== 'AbortError') setError((e as Error).message);
    } finally {
      setBusy(false);
      abort.current = null;
    }
  };

  if (config && config.profiles.length === 0)
    return (
      <div class="llm-chat">
        <h1>Chat</h1>
        <p>
          No language model is configured yet. Add a profile under{' '}
          <a href="/settings" onClick={linkClick}>
            Settings
          </a>
          .
        </p>
      </div>
    );

  return (
    <div class="llm-chat">
      <h1>Chat</h1>
      {config && (
        <label>
          Profile{' '}
          <select name="profile" value={profileId} onChange={(e) => setProfileId(e.currentTarget.value)}>
            {config.profiles.map((p) => (
              <option value={p.id}>{`${p.name} (${p.model || p.provider})`}</option>
            ))}
          </select>
        </label>
      )}
      <Notice error={error} />
      <ol class="chat-log" aria-label="Conversation">
        {turns.map(({ message, typed, attachments: files }) => (
          <li class={`chat-${message.role}`} aria-label={message.role === 'user' ? 'You' : 'Model'}>
            {files && files.length > 0 && (
              <ul class="chips" aria-label="Attached files">
                {files.map((a) => (
                  <li>
                    <AttachmentChip attachment={a} />
                  </li>
                ))}
              </ul>
            )}
            <pre>{typed ?? textOf(message)}</pre>
          </li>
        ))}
      </ol>
      {busy && <span class="progress" role="progressbar" aria-label="Waiting for the answer" />}
      <form onSubmit={attach} aria-label="Attach a file">
        <label>
          File path
          <input name="file_path" value={filePath} onInput={(e) => setFilePath(e.currentTarget.value)} placeholder="/home/me/notes.txt" />
        </label>{' '}
        <button type="submit" disabled={!filePath.trim()}>
          Attach file
        </button>
      </form>
      {attachments.length > 0 && (
        <ul class="chips" aria-label="Attachments">
          {attachments.map((a, i) => (
            <li>
              <AttachmentChip attachment={a} onRemove={() => setAttachments((list) => list.filter((_, j) => j !== i))} />
            </li>
          ))}
        </ul>
      )}
      <form onSubmit={send} aria-label="Write a message">
        <label>
          Message
          <textarea name="message" rows={3} value={draft} onInput={(e) => setDraft(e.currentTarget.value)} />
        </label>{' '}
        <button type="submit" disabled={busy}>
          Send
        </button>{' '}
        {busy && (
          <button type="button" onClick={() => abort.current?.abort()}>
            Stop
          </button>
        )}
        <button type="button" class="link" onClick={() => setTurns([])} disabled={busy || turns.length === 0}>
          New conversation
        </button>
      </form>
    </div>
  );
}

// The settings page's one "current password" box. Every change on the page that the server guards
// with the account password (the settings, start at login, backup and restore, the share, folder
// sync, the password change) takes it from here, so it is typed once per visit. It lives in the
// page's memory only: never stored, cleared when the page is left.
import { createContext, type ComponentChildren } from 'preact';
import { useContext, useRef, useState } from 'preact/hooks';

interface AccountPassword {
  value: string;
  set: (value: string) => void;
  // The password, or null after pointing the person at the empty box and saying so to `fail`.
  take: (fail: (text: string) => void) => string | null;
  missing: boolean;
  box: { current: HTMLInputElement | null };
}

const Context = createContext<AccountPassword | null>(null);

export const NEEDS_PASSWORD = 'Type your current password in the box at the top of the page first.';

export function AccountPasswordProvider({ children }: { children: ComponentChildren }) {
  const [value, setValue] = useState('');
  const [missing, setMissing] = useState(false);
  const box = useRef<HTMLInputElement | null>(null);
  const take = (fail: (text: string) => void) => {
    if (value) return value;
    setMissing(true);
    box.current?.focus();
    fail(NEEDS_PASSWORD);
    return null;
  };
  const set = (next: string) => {
    setValue(next);
    if (next) setMissing(false);
  };
  return <Context.Provider value={{ value, set, take, missing, box }}>{children}</Context.Provider>;
}

export function useAccountPassword(): AccountPassword {
  const context = useContext(Context);
  if (!context) throw new Error('useAccountPassword outside the settings page');
  return context;
}

export function AccountPasswordBox() {
  const password = useAccountPassword();
  return (
    <div class="account-password">
      <label>
        Current password
        <input
          ref={password.box}
          name="current_password"
          type="password"
          autocomplete="current-password"
          aria-describedby="account-password-hint"
          value={password.value}
          onInput={(e) => password.set(e.currentTarget.value)}
        />
      </label>
      <span id="account-password-hint" class={password.missing ? 'error' : 'muted'}>
        {password.missing ? NEEDS_PASSWORD : 'Asked once for every change on this page that needs it.'}
      </span>
    </div>
  );
}

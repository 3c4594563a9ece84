// The program's agreement, which the login and first-start pages show before their form: loaded
// once (it is public, like the version), accepted once per browser.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../lib/api';
import { acceptAgreement, agreementAccepted } from '../lib/session';

// The agreement's text (null while it loads), whether it was accepted, and the function that
// accepts it; a failed load goes to `onError`.
export function useAgreement(onError: (message: string) => void) {
  const [agreement, setAgreement] = useState<string | null>(null);
  const [accepted, setAccepted] = useState(agreementAccepted());
  useEffect(() => {
    api.agreement().then(
      (a) => setAgreement(a.agreement),
      (e: Error) => onError(e.message),
    );
  }, []);
  const accept = () => {
    acceptAgreement();
    setAccepted(true);
  };
  return { agreement, accepted, accept };
}

export function AgreementSection({ agreement, onAccept }: { agreement: string | null; onAccept: () => void }) {
  // Accepting is the one thing to do here: its button has the keyboard once the text is in.
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (agreement !== null) button.current?.focus();
  }, [agreement !== null]);
  return (
    <section class="agreement" aria-label="Agreement">
      <h2>Agreement</h2>
      <pre class="agreement-text">{agreement ?? 'Loading…'}</pre>
      <button ref={button} disabled={agreement === null} onClick={onAccept}>
        I accept the agreement
      </button>
    </section>
  );
}

// What the visual and audio searches say when no rule picks any file for their index: every search
// would answer "0 matches" without it being the query's fault, so the page says why and where the
// rules are.
import { useEffect, useState } from 'preact/hooks';
import { audioApi, visualApi } from '../lib/api';
import { linkClick } from '../lib/router';

const KINDS = {
  visual: { rules: () => visualApi.getRules(), what: 'picture or video', section: 'visual-index', title: 'Visual index' },
  audio: { rules: () => audioApi.rules(), what: 'recording', section: 'audio-index', title: 'Audio index' },
};

export function EmptyIndexNote({ kind }: { kind: keyof typeof KINDS }) {
  const [empty, setEmpty] = useState(false);
  const index = KINDS[kind];
  useEffect(() => {
    let live = true;
    index.rules().then(
      (r) => live && setEmpty(r.rules.length === 0),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [kind]);
  if (!empty) return null;
  return (
    <p class="empty-index" role="note" data-testid="empty-index">
      No {kind} rule is set, so no {index.what} is indexed yet and every search finds nothing. Add a rule under{' '}
      <a href={`/settings#${index.section}`} onClick={linkClick}>
        Settings › {index.title}
      </a>
      .
    </p>
  );
}

// Whether the window is narrow (a phone, or a small side window): lists stack their cells then.
// The width matches the stylesheet's narrow layout.
import { useEffect, useState } from 'preact/hooks';

export const NARROW_QUERY = '(max-width: 700px)';

export function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => window.matchMedia(NARROW_QUERY).matches);
  useEffect(() => {
    const media = window.matchMedia(NARROW_QUERY);
    const update = () => setNarrow(media.matches);
    media.addEventListener('change', update);
    update();
    return () => media.removeEventListener('change', update);
  }, []);
  return narrow;
}

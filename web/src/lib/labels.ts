// Labels of options that more than one page shows, so the same flag reads the same everywhere.
import type { WildcardParam } from './types';

// The wildcard options in the order the request writes them. The diacritics flag strips accents
// from the names before they are compared, so ticking it lets "resume" find "résumé".
export const WILDCARD_OPTIONS: [keyof WildcardParam, string, string][] = [
  ['match_prefix', 'Starts with', 'Each word must match at the start of the name'],
  ['match_suffix', 'Ends with', 'Each word must match at the end of the name'],
  ['match_whole_word', 'Whole words', 'Each word must match a whole word of the name'],
  ['match_diacritics', 'Ignore accents', 'Letters with accents match letters without: "resume" finds "résumé"'],
  ['ignore_punctuation', 'Ignore punctuation', 'Punctuation in names is skipped when comparing'],
  ['ignore_whitespace', 'Ignore spaces', 'Spaces in names are skipped when comparing'],
];

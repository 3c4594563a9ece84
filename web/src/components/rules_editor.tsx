// What the rules editors of the three indexes (content, visual, audio) share: the rules are name
// searches, each with a path filter and the profile that says which extensions of its files count;
// they are read, edited, saved and read back the same way. What differs (the texts, and how one
// profile's extensions are edited) stays with each index's page.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import type { ContentRules, ExtHandler, ExtHandlerProfile, RuleMatchCounts, StoredRule } from '../lib/types';
import { countOf } from '../lib/units';

// A new rule: every file whose name matches the pattern, sorted by name.
function newRule(profile: string): StoredRule {
  return {
    expression_syntax: 'advanced',
    mode: 'wildcard',
    search_content: '*',
    case_sensitive: false,
    search_by: 'name',
    sort_by: 'name',
    sort_asc: true,
    start: 0,
    end: 0,
    kind: 2,
    handler_profile: profile,
  };
}

// The rules as the server takes them: empty path filters left out, each profile entry passed
// through `entry` (null leaves it out), the top-level map equal to the first profile's (the server
// does the same), or `withoutProfiles` when there is none.
export function rulesForSave(
  rules: ContentRules,
  entry: (e: ExtHandler) => ExtHandler | null,
  withoutProfiles: ExtHandler[] = [],
): ContentRules {
  const cleaned = rules.rules.map((rule) => {
    const copy: StoredRule = { ...rule };
    if (!copy.path) delete copy.path;
    return copy;
  });
  const profiles = rules.ext_handler_profiles.map((p) => ({
    name: p.name,
    ext_handler_map: p.ext_handler_map.map(entry).filter((e): e is ExtHandler => e !== null),
  }));
  return { rules: cleaned, ext_handler_map: profiles[0]?.ext_handler_map ?? withoutProfiles, ext_handler_profiles: profiles };
}

// The rules of one index: loaded once, edited in place; `save(write)` runs one save, where `write`
// sends the rules and answers the notice to show, and reads them back after it.
export function useIndexRules(load: () => Promise<ContentRules>) {
  const [rules, setRules] = useState<ContentRules | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  useEffect(() => {
    load().then(setRules, (e: Error) => setError(e.message));
  }, []);
  const save = (write: () => Promise<string>) => (event: Event) => {
    event.preventDefault();
    setError('');
    setNotice('');
    setBusy(true);
    write()
      .then(
        (text) => {
          setNotice(text);
          return load().then(setRules);
        },
        (e: Error) => setError(e.message),
      )
      .finally(() => setBusy(false));
  };
  return { rules, setRules, busy, error, notice, save };
}

// How many files the rules as edited would select, asked of the server (`count`, which sends them
// as they would be saved) a moment after the last change: each rule alone and all together. A
// rule whose types match no file says so before it is saved, instead of an index that stays empty.
const COUNT_AFTER_MS = 400;
export function useRuleMatches(rules: ContentRules | null, count: (rules: ContentRules) => Promise<RuleMatchCounts>): RuleMatchCounts | null {
  const [matches, setMatches] = useState<RuleMatchCounts | null>(null);
  const key = rules ? JSON.stringify(rules) : '';
  useEffect(() => {
    if (!rules) return;
    let current = true;
    const timer = window.setTimeout(() => {
      count(rules).then(
        (m) => current && setMatches(m),
        () => current && setMatches(null),
      );
    }, COUNT_AFTER_MS);
    return () => {
      current = false;
      window.clearTimeout(timer);
    };
  }, [key]);
  return matches;
}

// The extensions a rule's profile lists (the profile it names, else `fallback`).
function typesOf(rule: StoredRule, profiles: ExtHandlerProfile[], fallback: string | undefined): string[] {
  const name = rule.handler_profile ?? fallback;
  const profile = profiles.find((p) => p.name === name) ?? profiles[0];
  return (profile?.ext_handler_map ?? []).map((e) => e.ext.trim().replace(/^\.+/, '')).filter((e) => e !== '');
}

function RuleMatchLine({ count, types }: { count: number; types: string[] }) {
  const listed = types.length > 0 ? types.join(', ') : 'none listed';
  return (
    <p class="rule-matches" data-testid="rule-matches">
      {count === 0 ? `Its types (${listed}) match none of the files its pattern finds.` : `Its types (${listed}) match ${countOf(count, 'file')}.`}
    </p>
  );
}

// All the rules together, under the list: what the index will hold.
export function RulesTotal({ matches, what }: { matches: RuleMatchCounts | null; what: string }) {
  if (!matches || matches.rules.length === 0) return null;
  return (
    <p class="rule-matches" data-testid="rules-total">
      {matches.total === 0 ? `Together the rules select no file: the ${what} stays empty.` : `Together the rules select ${countOf(matches.total, 'file')}.`}
    </p>
  );
}

// The list of rules with its "Add" button. `profileFallback` is the profile shown for a rule that
// names none; `profiles` and `matches` give each rule its line of files matched.
export function RuleList({
  rules,
  profileNames,
  profileFallback,
  ruleLabel,
  emptyText,
  addText,
  onChange,
  profiles = [],
  matches = null,
}: {
  rules: StoredRule[];
  profiles?: ExtHandlerProfile[];
  matches?: RuleMatchCounts | null;
  profileNames: string[];
  profileFallback: string | undefined;
  ruleLabel: string;
  emptyText: string;
  addText: string;
  onChange: (rules: StoredRule[]) => void;
}) {
  const setRule = (i: number, rule: StoredRule) => onChange(rules.map((r, k) => (k === i ? rule : r)));
  return (
    <>
      <ol class="rule-list">
        {rules.map((rule, i) => (
          <li key={i} aria-label={`${ruleLabel} ${i + 1}`}>
            <label>
              Name pattern
              <input value={rule.search_content} onInput={(e) => setRule(i, { ...rule, search_content: e.currentTarget.value })} />
            </label>
            <label>
              Path contains
              <input value={rule.path ?? ''} onInput={(e) => setRule(i, { ...rule, path: e.currentTarget.value || null })} />
            </label>
            <label>
              Profile
              <select value={rule.handler_profile ?? profileFallback} onChange={(e) => setRule(i, { ...rule, handler_profile: e.currentTarget.value })}>
                {profileNames.map((n) => (
                  <option value={n}>{n}</option>
                ))}
              </select>
            </label>
            <button type="button" onClick={() => onChange(rules.filter((_, k) => k !== i))}>
              Remove rule
            </button>
            {matches && matches.rules.length === rules.length && (
              <RuleMatchLine count={matches.rules[i]} types={typesOf(rule, profiles, profileFallback)} />
            )}
          </li>
        ))}
      </ol>
      {rules.length === 0 && <p class="muted">{emptyText}</p>}
      <button type="button" onClick={() => onChange([...rules, newRule(profileNames[0] ?? 'Default')])}>
        {addText}
      </button>
    </>
  );
}

// The profiles whose names people edit, each with its own extension editor (`mapEditor`, given the
// profile and how to replace its map), and the "Add profile" button.
export function ProfileList({
  profiles,
  onChange,
  mapEditor,
}: {
  profiles: ExtHandlerProfile[];
  onChange: (profiles: ExtHandlerProfile[]) => void;
  mapEditor: (profile: ExtHandlerProfile, setMap: (map: ExtHandler[]) => void) => ComponentChildren;
}) {
  const setProfile = (p: number, change: Partial<ExtHandlerProfile>) => onChange(profiles.map((x, k) => (k === p ? { ...x, ...change } : x)));
  return (
    <>
      {profiles.map((profile, p) => (
        <fieldset key={p}>
          <legend>
            <input aria-label="Profile name" value={profile.name} onInput={(e) => setProfile(p, { name: e.currentTarget.value })} />
          </legend>
          {mapEditor(profile, (map) => setProfile(p, { ext_handler_map: map }))}
        </fieldset>
      ))}
      <button type="button" onClick={() => onChange([...profiles, { name: `Profile ${profiles.length + 1}`, ext_handler_map: [] }])}>
        Add profile
      </button>
    </>
  );
}

// The rules and, under a heading of level `profilesHeading`, the editable profiles: the body of an
// index's rules form where people may name and add profiles of their own.
export function RulesAndProfiles({
  rules,
  setRules,
  ruleLabel,
  emptyText,
  profilesHeading: Heading,
  mapEditor,
  matches = null,
}: {
  matches?: RuleMatchCounts | null;
  rules: ContentRules;
  setRules: (rules: ContentRules) => void;
  ruleLabel: string;
  emptyText: string;
  profilesHeading: 'h3' | 'h4';
  mapEditor: (profile: ExtHandlerProfile, setMap: (map: ExtHandler[]) => void) => ComponentChildren;
}) {
  const profileNames = rules.ext_handler_profiles.map((p) => p.name);
  return (
    <>
      <RuleList
        rules={rules.rules}
        profileNames={profileNames}
        profileFallback={profileNames[0]}
        ruleLabel={ruleLabel}
        emptyText={emptyText}
        addText="Add rule"
        onChange={(list) => setRules({ ...rules, rules: list })}
        profiles={rules.ext_handler_profiles}
        matches={matches}
      />
      <Heading>Profiles</Heading>
      <ProfileList
        profiles={rules.ext_handler_profiles}
        onChange={(profiles) => setRules({ ...rules, ext_handler_profiles: profiles })}
        mapEditor={mapEditor}
      />
    </>
  );
}

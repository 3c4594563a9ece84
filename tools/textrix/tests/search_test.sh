#!/usr/bin/env bash
# The search subcommand end to end: index four documents, then run a term, a boolean, a phrase and
# a count query and compare the hit lines ("score<TAB>segment:doc<TAB>stored fields").
set -euo pipefail
tool="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/schema.json" <<'JSON'
[{"name":"body","type":"text","options":{"indexing":{"record":"position","fieldnorms":true,"tokenizer":"default"},"stored":true}},
 {"name":"id","type":"u64","options":{"indexed":true,"stored":true,"fast":false}}]
JSON
printf '%s\n' '{"body":"a big apple pie","id":1}' '{"body":"apple and pear","id":2}' \
  '{"body":"big red apple with plum","id":3}' '{"body":"pear only","id":4}' > "$work/docs.jsonl"
"$tool" index "$work/idx" --schema "$work/schema.json" --budget 15000000 < "$work/docs.jsonl" > /dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
# Lines are matched from a here-string, not a pipe: grep -q stops at the first match, and under
# pipefail the writer's broken pipe would then fail a check that matched.
ids() { cut -f3 | sed -E 's/.*"id":([0-9]+).*/\1/' | tr '\n' ' '; }

out="$("$tool" search "$work/idx" --term body:apple --top 10)"
[[ "$(printf '%s\n' "$out" | ids)" == "2 1 3 " ]] || fail "term hits: $out"
grep -qP '^[0-9.]+\t[0-9]+:[0-9]+\t\{"body":"apple and pear","id":2\}$' <<<"$out" || fail "line form: $out"
grep -q "TermQuery, product of..." <<<"$("$tool" search "$work/idx" --term body:apple --top 1 --explain)" || fail "explain"
out="$("$tool" search "$work/idx" --must body:apple --should body:pear --not body:plum)"
[[ "$(printf '%s\n' "$out" | ids)" == "2 1 " ]] || fail "boolean hits: $out"
out="$("$tool" search "$work/idx" --phrase "body:big apple" --slop 1)"
[[ "$(printf '%s\n' "$out" | ids)" == "1 3 " ]] || fail "phrase hits: $out"
[[ "$("$tool" search "$work/idx" --phrase "body:big apple")" == *'"id":1}' ]] || fail "exact phrase"
[[ "$("$tool" search "$work/idx" --term body:apple --count)" == "3" ]] || fail "count"
if "$tool" search "$work/idx" --term body:apple --top 0 2> "$work/err"; then fail "top 0 accepted"; fi
grep -q "Limit must be greater than 0" "$work/err" || fail "top 0 message"

# The query-language form: scored hits for a text, the parser's error and exit 1 for a bad one.
out="$("$tool" search "$work/idx" 'body:"big apple"~1 AND -plum')"
[[ "$(printf '%s\n' "$out" | ids)" == "1 " ]] || fail "query text hits: $out"
grep -qP '^[0-9.]+\t0:0\t\{"body":"a big apple pie","id":1\}$' <<<"$out" || fail "query text line: $out"
[[ "$("$tool" search "$work/idx" 'apple OR pear' --count)" == "4" ]] || fail "query text count"
[[ "$("$tool" search "$work/idx" '"big ap"*' --count)" == "1" ]] || fail "phrase prefix"
[[ "$("$tool" search "$work/idx" '"pe"*' --count)" == "2" ]] || fail "one-word prefix"
[[ "$("$tool" search "$work/idx" 'body:/p(ie|lum)/' --count)" == "2" ]] || fail "regex"
[[ "$("$tool" search "$work/idx" 'id:[2 TO 3]' --count)" == "2" ]] || fail "range"
[[ "$("$tool" search "$work/idx" 'id: IN [1 4 9]' --count)" == "2" ]] || fail "set"
if "$tool" search "$work/idx" 'body:(apple' 2> "$work/err"; then fail "bad query accepted"; fi
grep -qF "Syntax Error: body:(apple" "$work/err" || fail "syntax error text: $(cat "$work/err")"
if "$tool" search "$work/idx" 'nothere:apple' 2> "$work/err"; then fail "unknown field accepted"; fi
grep -qF "Field does not exist: 'nothere'" "$work/err" || fail "field error text: $(cat "$work/err")"
echo ok

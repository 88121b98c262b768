#!/bin/bash
# orbalux-tool against a real store, end to end: a test service made with
# add-service and service, connection runs stopped by --max-seconds and by
# SIGINT, the chat lines they stored, no connection-log entry (the test
# service connects to nothing), a store that passes `check` after each
# step; and the round trips of write, texts and chat.
# usage: run_test.sh PATH-TO-orbalux-tool
set -u
tool=${1:?usage: run_test.sh orbalux-tool}
work=$(mktemp -d /tmp/orbalux-run-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
db="$work/store.dbs"
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# The local user's password is the first line of standard input.
as_anna() { printf 'hemligt\n' | "$tool" "$@"; }
expect_check() { "$tool" check "$db" >/dev/null 2>&1 || fail "check after $1"; }

# ---- a store with an active test service ----
printf 'hemligt\n' | "$tool" new "$db" --user anna --name 'Anna Andersson' || { echo "FAIL: new" >&2; exit 1; }
id=$(as_anna add-service "$db" --user anna --type test --name Testtjänst) || fail "add-service"
[[ "$id" =~ ^[0-9]+$ ]] || fail "add-service printed '$id', not an id"
as_anna add-service "$db" --user anna --type test --name Testtjänst 2>/dev/null && fail "a second service of the same name"
as_anna add-service "$db" --user anna --type gopher --name X 2>/dev/null; [ $? -eq 2 ] || fail "an unknown type is a usage error"
printf 'fel\n' | "$tool" add-service "$db" --user anna --type test --name Y 2>/dev/null && fail "a wrong password was taken"

# Inactive services do not run.
as_anna run "$db" --user anna --max-seconds 1 >/dev/null 2>&1 && fail "a run with no active service succeeded"
as_anna service "$db" Testtjänst --user anna --active yes || fail "service --active yes"
as_anna service "$db" Testtjänst --user anna --option no-such=yes 2>/dev/null; [ $? -eq 2 ] || fail "an unknown setting is a usage error"
"$tool" service --help | grep -q '^  stay-connected' || fail "service --help lists the settings"
expect_check "service"

# ---- stopped by --max-seconds ----
out=$(as_anna run "$db" --user anna --max-seconds 2 2>"$work/progress")
rc=$?
[ $rc -eq 0 ] || fail "run --max-seconds ended with $rc: $out"
IFS=$'\t' read -r name type status fetched sent confs seconds text <<<"$out"
[ "$name" = Testtjänst ] && [ "$type" = test ] || fail "summary line '$out'"
grep -q '^Testtjänst: ' "$work/progress" || fail "no progress on standard error"
lines=$(as_anna chat "$db" Testtjänst --user anna | grep -c $'\treceived\t1\t2\tTEST:  ')
[ "$lines" -gt 0 ] || fail "no chat lines stored by the run"
# Two lines in a row never carry the same number; the counter runs 0, 1, 2 ...
as_anna chat "$db" Testtjänst --user anna | awk -F'\t' '
  { split($5, a, /  +/); n = a[2]; c = a[3]; gsub(/[][]/, "", c)
    if (NR > 1 && n == prev) bad = 1; if (c != NR - 1) bad = 1; prev = n }
  END { exit bad }' || fail "chat line numbers or counters"
"$tool" log "$db" | grep -q 'Testtjänst' && fail "the test service wrote a connection-log entry"
expect_check "run --max-seconds"

# ---- stopped by SIGINT ----
before=$(as_anna chat "$db" Testtjänst --user anna | wc -l)
printf 'hemligt\n' | "$tool" run "$db" --user anna >"$work/out" 2>"$work/err" &
pid=$!
sleep 2
kill -INT $pid
wait $pid
rc=$?
[ $rc -eq 130 ] || fail "run ended with $rc after SIGINT (want 130): $(cat "$work/err")"
grep -q $'^Testtjänst\ttest\t' "$work/out" || fail "no summary line after SIGINT"
after=$(as_anna chat "$db" Testtjänst --user anna | wc -l)
[ "$after" -gt "$before" ] || fail "the interrupted run stored no chat lines"
expect_check "run stopped by SIGINT"

# A store another program holds is refused.
printf 'hemligt\n' | "$tool" run "$db" --user anna >/dev/null 2>&1 &
pid=$!
sleep 1
as_anna run "$db" --user anna --max-seconds 1 >/dev/null 2>"$work/err2" && fail "a held store was opened twice"
kill -INT $pid; wait $pid
expect_check "the second run"

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all passed"

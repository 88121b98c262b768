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
# Waits (at most 30 s) until the run writing its progress to $1 has made steps.
wait_for_steps() {
  for _ in $(seq 300); do
    grep -q 'Aktiv  [0-9]' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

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
out=$(as_anna run "$db" --user anna --max-seconds 4 2>"$work/progress")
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
wait_for_steps "$work/err" || fail "the run made no steps"
sleep 3  # about 20 steps: a chat line arrives in one step of four
kill -INT $pid
wait $pid
rc=$?
[ $rc -eq 130 ] || fail "run ended with $rc after SIGINT (want 130): $(cat "$work/err")"
grep -q $'^Testtjänst\ttest\t' "$work/out" || fail "no summary line after SIGINT"
after=$(as_anna chat "$db" Testtjänst --user anna | wc -l)
[ "$after" -gt "$before" ] || fail "the interrupted run stored no chat lines"
expect_check "run stopped by SIGINT"

# A store another program holds is refused.
printf 'hemligt\n' | "$tool" run "$db" --user anna >/dev/null 2>"$work/err3" &
pid=$!
wait_for_steps "$work/err3" || fail "the first run made no steps"
as_anna run "$db" --user anna --max-seconds 1 >/dev/null 2>"$work/err2" && fail "a held store was opened twice"
kill -INT $pid; wait $pid
expect_check "the second run"

# ---- write, texts and queue: letters and their bodies ----
mail='KXJ Mail'
printf 'H\xc3\xa4lsningar fr\xc3\xa5n Anna\n' >"$work/utf8.txt"      # valid UTF-8
printf 'H\xe4lsningar fr\xe5n Anna\n' >"$work/latin1.txt"              # ISO-8859-1 bytes
head -c 3000 /dev/urandom >"$work/bild.bin"
as_anna write "$db" "$mail" --user anna --to 'Kalle <kalle@example.org>' --cc olle@example.org \
  --subject 'Hälsning' --body "$work/utf8.txt" --attach "$work/bild.bin" || fail "write a letter (UTF-8 body)"
# A text not yet sent is numbered by the second it was written in: the
# sleeps give this one a number of its own for --comment-to below.
sleep 1
as_anna write "$db" "$mail" --user anna --to kalle@example.org --subject 'Latin' --body "$work/latin1.txt" \
  || fail "write a letter (ISO-8859-1 body)"
sleep 1
as_anna write "$db" "$mail" --user anna --to $'kalle@example.org\r\nBcc: x@example.org' --subject X \
  --body "$work/utf8.txt" 2>/dev/null; [ $? -eq 2 ] || fail "an address with a line break was taken"
as_anna write "$db" "$mail" --user anna --subject X --body "$work/utf8.txt" 2>/dev/null; [ $? -eq 2 ] \
  || fail "write without --to or --conf is a usage error"
"$tool" write --help | grep -q 'valid UTF-8' || fail "write --help says how the body is read"
listing=$(as_anna texts "$db" "$mail" --user anna)
[ "$(grep -c $'\tlocal,letter\t' <<<"$listing")" -eq 2 ] || fail "texts shows the two letters as local letters: $listing"
grep -q $'\tHälsning\t' <<<"$listing" || fail "texts shows the subject"
as_anna service "$db" "$mail" --user anna --tls starttls --tls2 tls --allow-plain-password no \
  || fail "service with the protection options"
"$tool" service --help | grep -q -- '--tls2' || fail "service --help lists the protection options"
# The service password is the second line of standard input, never an argument.
printf 'hemligt\nsvc-hemligt\n' | "$tool" service "$db" "$mail" --user anna --login kalle --password \
  || fail "service --password"
printf 'hemligt\n0123456789abcdefXYZ\n' | "$tool" service "$db" "$mail" --user anna --password 2>/dev/null
[ $? -eq 2 ] || fail "a service password longer than 15 characters was taken"
grep -rqs 'svc-hemligt' "$work/state" && fail "the service password reached a log"
# What the next run sends: both bodies as the same ISO-8859-1 text (mail is
# quoted-printable by default), the attachment as a part of its own.
as_anna service "$db" "$mail" --user anna --option send-mail=yes || fail "service --option send-mail=yes"
as_anna queue "$db" "$mail" --user anna >"$work/queue"
grep -q $'^6\t.*Latin' "$work/queue" || fail "the queue does not send the letter"
[ "$(grep -c $'^13\tH=E4lsningar fr=E5n Anna' "$work/queue")" -eq 2 ] || fail "the bodies are not the ISO-8859-1 text"
grep -q 'name="bild.bin"' "$work/queue" || fail "the attachment is not sent"

# A letter written on the news service goes through the one active mail service.
as_anna write "$db" 'KXJ News' --user anna --to kalle@example.org --subject Via --body "$work/utf8.txt" \
  2>/dev/null && fail "a letter went through an inactive mail service"
as_anna service "$db" "$mail" --user anna --active yes || fail "service --active yes (mail)"
as_anna write "$db" 'KXJ News' --user anna --to kalle@example.org --subject Via --body "$work/utf8.txt" \
  || fail "a letter from the news service"
as_anna texts "$db" "$mail" --user anna | grep -q $'\tVia\t' || fail "the letter from news is not in the mailbox"
# An answer to a stored text (here one of our own letters) takes its subject.
number=$(as_anna texts "$db" "$mail" --user anna | awk -F'\t' '$4 == "Latin" { print $1 }')
as_anna write "$db" "$mail" --user anna --to kalle@example.org --comment-to "$number" --body "$work/utf8.txt" \
  || fail "an answer with --comment-to"
[ "$(as_anna texts "$db" "$mail" --user anna | grep -c $'\tLatin\t')" -eq 2 ] || fail "the answer's subject"
# A post needs a conference.
as_anna write "$db" 'KXJ LysKOM' --user anna --conf Ingenstans --subject X --body "$work/utf8.txt" \
  2>/dev/null && fail "a post to a conference that does not exist"
expect_check "write"

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all passed"

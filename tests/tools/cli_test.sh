#!/usr/bin/env bash
# orbalux-tool from the command line, as a new user would try it: the files
# each command leaves, what it says and its exit status.
set -u
tool=$1
dir=$(mktemp -d)
trap 'chmod -R u+rwX "$dir" 2>/dev/null; rm -rf "$dir"' EXIT
export XDG_STATE_HOME=$dir/state XDG_CONFIG_HOME=$dir/config
fail() { echo "FAIL: $*"; exit 1; }
# Every command must end by itself.
run() { timeout 60 "$tool" "$@"; }
service_id() { run services "$1" | awk -v t="$2" 'NR > 1 { for (i = 2; i <= NF; ++i) if ($i == t) { print $1; exit } }'; }
# A file of records with its closing count line.
with_count() { awk '{ print } END { printf "99\t%d\r\n", NR + 1 }'; }

echo secret | run new "$dir/s.dbs" --user me >/dev/null || fail "new store"
lyskom=$(service_id "$dir/s.dbs" lyskom)
mail=$(service_id "$dir/s.dbs" mail)
[ -n "$lyskom" ] && [ -n "$mail" ] || fail "default services"

# --- create never over an existing store ------------------------------------
cp "$dir/s.dbs" "$dir/before.dbs"
out=$(run create "$dir/s.dbs" 2>&1) && fail "create over a store succeeded"
echo "$out" | grep -q "exists" || fail "create says why: $out"
cmp -s "$dir/s.dbs" "$dir/before.dbs" || fail "create changed the store"

# --- a service with a rule naming a person, texts and a mailbox letter ------
printf '0\tx\ty\r
1\tKOM\t0\t127.0.0.1\t4894\t\t0\t30\t100\t0\t0\t1\t1\r
2\tme\tMe\t\t\r
18\t0\t1\t0\tVidare\t\t1\t0\t0\r
15\tcia@example.org\tCia\tcia@example.org\r
3\tDatorer\t0\t0\r
4\tLinux\t17\t0\t0\t0\t30\t100\r
5\t0\t0\t0\r
6\t100\t0\t0\t0\t1700000100\t0\t0\t0\t0\t0\t1\t0\t<100@kom>\t\r
7\tBo\t101\r
9\tHej\t0\t0\r
21\t\r
22\tHej alla\r
23\timport.txt\r
' | with_count > "$dir/kom.exp"
out=$(echo secret | run import "$dir/s.dbs" "$lyskom" "$dir/kom.exp" --user me --yes 2>&1) || fail "import: $out"
out=$(echo secret | run export "$dir/s.dbs" "$lyskom" "$dir/kom2.exp" --user me 2>&1) || fail "export: $out"
grep -q $'^4\tLinux\t' "$dir/kom2.exp" || fail "the export lost the conference after a rule naming a person"
grep -q $'^22\tHej alla' "$dir/kom2.exp" || fail "the export lost the text after a rule naming a person"
grep -q $'^15\tcia@example.org\tCia\tcia@example.org' "$dir/kom2.exp" || fail "the rule's entry"
[ "$(stat -c %a "$dir/kom2.exp")" = 600 ] || fail "the export file is private"

printf '0\tx\ty\r
1\tPost\t1\t127.0.0.1\t25\t127.0.0.1\t110\t30\t100\t0\t0\t1\t1\r
2\tme\tMe\tme@example.org\t\r
3\tMail\t1\t0\r
4\tInkorg\t0\t1\t0\t0\t30\t100\r
5\t0\t0\t0\r
6\t11\t0\t0\t0\t1700000011\t0\t1\t0\t0\t0\t0\t0\t<11@post>\t\r
7\tBo\tbo@example.org\r
9\tBrevet\t0\t0\r
21\t\r
22\tFrom: bo@example.org\r
22\tSubject: Brevet\r
22\t\r
22\tEtt brev\r
23\timport.txt\r
' | with_count > "$dir/mail.exp"
out=$(echo secret | run import "$dir/s.dbs" "$mail" "$dir/mail.exp" --user me --yes 2>&1) || fail "mail import: $out"
out=$(echo secret | run save-text "$dir/s.dbs" "$mail" --user me --conf Inkorg --number 11 "$dir/brev.eml" 2>&1) ||
  fail "save-text of a letter in a mailbox: $out"
grep -q "Ett brev" "$dir/brev.eml" || fail "the saved letter"

# --- export never writes through a file or a link ---------------------------
cp "$dir/s.dbs" "$dir/before.dbs"
out=$(echo secret | run export "$dir/s.dbs" "$lyskom" "$dir/s.dbs" --user me 2>&1) && fail "export over the store"
echo "$out" | grep -q "exists" || fail "export says why: $out"
cmp -s "$dir/s.dbs" "$dir/before.dbs" || fail "export over the store changed it"
echo keep > "$dir/target"
ln -s "$dir/target" "$dir/link.exp"
echo secret | run export "$dir/s.dbs" "$lyskom" "$dir/link.exp" --user me >/dev/null 2>&1 && fail "export through a link"
[ "$(cat "$dir/target")" = keep ] || fail "export wrote through a link"
out=$(echo secret | run export "$dir/s.dbs" "$lyskom" "$dir/none/x.exp" --user me 2>&1) && fail "export into no folder"
echo "$out" | grep -q "No such file" || fail "a failed export says why: $out"
ls "$dir" | grep -q '\.exp\.' && fail "a temporary export file was left"

# --- import refuses what is not a whole export file -------------------------
head -n 5 "$dir/kom2.exp" > "$dir/cut.exp"
printf 'tcpmux\t1/tcp\n# a comment\n' > "$dir/services"
for f in "$dir/cut.exp" "$dir/services" "$dir/before.dbs"; do
  out=$(echo secret | run import "$dir/s.dbs" "$lyskom" "$f" --user me --yes 2>&1) && fail "import of $f succeeded"
  echo "$out" | grep -q "not whole\|not an export file" || fail "import of $f says why: $out"
done

# --- repair gives a file cut or grown inside a block a way forward ----------
cp "$dir/s.dbs" "$dir/tail.dbs"
head -c 100 /dev/zero >> "$dir/tail.dbs"
out=$(run repair "$dir/tail.dbs") || fail "repair of a file with a tail: $out"
echo "$out" | grep -q "cut off" || fail "repair says what it did: $out"
[ $(( $(stat -c %s "$dir/tail.dbs") % 2048 )) = 0 ] || fail "the tail stayed"
run check "$dir/tail.dbs" | grep -q "no faults" || fail "check after the repair"

# --- a damaged, unreadable or folder-shaped settings file -------------------
ini=$XDG_CONFIG_HOME/Orbalux/Orbalux.ini
cp "$ini" "$dir/ini.saved"
printf '[Settings]\nVersion="Orbalux 99"\n\001 broken\n' > "$ini"
run services "$dir/s.dbs" >/dev/null || fail "a damaged settings line: the command did not end well"
grep -q "damaged line" "$XDG_STATE_HOME/Orbalux/Orbalux.err" || fail "the damaged line is logged"
if [ "$(id -u)" != 0 ]; then
  chmod 000 "$ini"
  run services "$dir/s.dbs" >/dev/null || fail "an unreadable settings file"
  chmod 600 "$ini"
fi
rm -f "$ini" && mkdir "$ini"
run services "$dir/s.dbs" >/dev/null || fail "a folder in the settings file's place"
rmdir "$ini" && cp "$dir/ini.saved" "$ini"

# --- ports above 32767 read back as they were set -----------------------------
echo secret | run service "$dir/s.dbs" "$mail" --user me --port 60025 --port2 40110 >/dev/null || fail "service --port"
line=$(run services "$dir/s.dbs" | awk -v id="$mail" '$1 == id')
echo "$line" | grep -q ' 60025 ' && echo "$line" | grep -q ' 40110 ' || fail "services shows the ports: $line"

echo "1 passed, 0 failed"

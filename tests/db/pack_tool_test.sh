#!/usr/bin/env bash
# orbalux-tool pack and repair: a dense store is left alone, a damaged file
# is repaired until the check passes.
set -u
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export XDG_STATE_HOME=$dir XDG_CONFIG_HOME=$dir
fail() { echo "FAIL: $*"; exit 1; }

echo secret | "$tool" new "$dir/s.dbs" --user me >/dev/null || fail "new store"
cp "$dir/s.dbs" "$dir/before.dbs"
out=$("$tool" pack "$dir/s.dbs") || fail "pack of a dense store: $out"
echo "$out" | grep -q "Databasen är redan packad!" || fail "already packed: $out"
cmp -s "$dir/s.dbs" "$dir/before.dbs" || fail "an already packed file changed"
ls "$dir" | grep -q '^temp_' && fail "a copy was left behind"

out=$("$tool" repair "$dir/s.dbs") || fail "repair of a sound file: $out"
echo "$out" | grep -q "^0 repaired" || fail "nothing to repair: $out"
cmp -s "$dir/s.dbs" "$dir/before.dbs" || fail "a repair that found nothing changed the file"

# A map entry that disagrees with its block: found, repaired, then clean.
cp "$dir/s.dbs" "$dir/bad.dbs"
printf '\x99\x07' | dd of="$dir/bad.dbs" bs=1 seek=$((2048 + 6)) conv=notrunc 2>/dev/null
"$tool" check "$dir/bad.dbs" >/dev/null && fail "check must find the damage"
out=$("$tool" repair "$dir/bad.dbs") || fail "repair: $out"
echo "$out" | grep -q "bytes in use 1945 set to" || fail "repair names what it set: $out"
"$tool" check "$dir/bad.dbs" | grep -q "no faults" || fail "check after the repair"

"$tool" pack "$dir/missing.dbs" 2>&1 | grep -q "doesn't exist" || fail "pack of a missing file"
echo "1 passed, 0 failed"

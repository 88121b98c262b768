#!/usr/bin/env bash
# orbalux-tool create / check / stat on a new file, a store and damaged copies.
set -u
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export XDG_STATE_HOME=$dir XDG_CONFIG_HOME=$dir
fail() { echo "FAIL: $*"; exit 1; }

"$tool" create "$dir/x.dbs" || fail "create"
[ "$(stat -c %s "$dir/x.dbs")" = 2048 ] || fail "size"
[ "$(head -c 8 "$dir/x.dbs" | od -An -tx1 | tr -d ' \n')" = 0406610001000100 ] || fail "magic and version"
t=$(od -An -tx1 -j8 -N12 "$dir/x.dbs" | tr -d ' \n')
[ "${t:0:8}" = "${t:8:8}" ] && [ "${t:0:8}" = "${t:16:8}" ] || fail "three equal creation times"
[ "$(tail -c +81 "$dir/x.dbs" | tr -d '\0' | wc -c)" = 0 ] || fail "zeros from offset 80"
"$tool" check "$dir/x.dbs" >/dev/null || fail "check of a new file"
"$tool" stat "$dir/x.dbs" | grep -q "free blocks 0" || fail "stat of a new file"

echo secret | "$tool" new "$dir/s.dbs" --user me >/dev/null || fail "new store"
"$tool" check "$dir/s.dbs" | grep -q "no faults" || fail "check of a store"
"$tool" stat "$dir/s.dbs" | grep -q "TABLE_TOP" || fail "stat names the tables"

# A map entry that disagrees with its block.
cp "$dir/s.dbs" "$dir/bad.dbs"
printf '\x99\x07' | dd of="$dir/bad.dbs" bs=1 seek=$((2048 + 6)) conv=notrunc 2>/dev/null
out=$("$tool" check "$dir/bad.dbs") && fail "check must fail on a damaged map"
echo "$out" | grep -q "bytes in use" || fail "fault named: $out"

# Not a database at all.
head -c 100 /dev/urandom > "$dir/junk.dbs"
"$tool" check "$dir/junk.dbs" 2>&1 | grep -q "Illegal database" || fail "junk file"
echo "1 passed, 0 failed"

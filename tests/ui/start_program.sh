#!/bin/sh
# Starts the program offscreen in a private home with a settings file that
# already knows this version (no first-run box), and lets it quit by itself.
# With "damaged" the settings file also has a line it cannot read.
set -e
program=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/config/Orbalux" "$root/runtime"
chmod 700 "$root/runtime"
printf '[Settings]\nVersion="Orbalux 99"\nProgramPath="%s"\n' "$(readlink -f "$program")" > "$root/config/Orbalux/Orbalux.ini"
# "damaged": a line the settings cannot read; the start reports it and goes on.
if [ "${2:-}" = damaged ]; then
  printf '\001 broken\n' >> "$root/config/Orbalux/Orbalux.ini"
fi
XDG_CONFIG_HOME="$root/config" XDG_STATE_HOME="$root/state" XDG_RUNTIME_DIR="$root/runtime" \
  QT_QPA_PLATFORM=offscreen timeout 30 "$program" --quit-after 300
grep -q "Orbalux .* started" "$root/state/Orbalux/Orbalux.trc"
if [ "${2:-}" = damaged ]; then
  grep -q "damaged line" "$root/state/Orbalux/Orbalux.err"
fi

#!/bin/sh
# Starts the program offscreen in a private home with a settings file that
# already knows this version (no first-run box), and lets it quit by itself.
set -e
program=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/config/Orbalux" "$root/runtime"
chmod 700 "$root/runtime"
printf '[Settings]\nVersion="Orbalux 99"\nProgramPath="%s"\n' "$(readlink -f "$program")" > "$root/config/Orbalux/Orbalux.ini"
XDG_CONFIG_HOME="$root/config" XDG_STATE_HOME="$root/state" XDG_RUNTIME_DIR="$root/runtime" \
  QT_QPA_PLATFORM=offscreen timeout 30 "$program" --quit-after 300
grep -q "Orbalux .* started" "$root/state/Orbalux/Orbalux.trc"

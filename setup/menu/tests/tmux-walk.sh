#!/bin/sh
# The menu application on a real terminal: the host firmware with FormDisplay and PlatformSetup runs MenuApp
# in an 80x25 tmux session. From the front page to the boot maintenance manager, Add Boot Option, the file
# explorer (the volume, then the Shell's image on it), a description typed and committed; back on the front
# page the boot manager lists the new option and boots it: the Shell comes up, and its exit returns there.
#   setup/menu/tests/tmux-walk.sh <build dir>
set -u
build=${1:?usage: tmux-walk.sh <build dir>}
session=menuwalk$$
out=$(mktemp -d)
fail=0
trap 'tmux kill-session -t $session 2>/dev/null; rm -rf "$out"' EXIT
mkdir -p "$out/volume"
cp "$build/images/Shell.so" "$out/volume/shell.efi"

screen() {
  sleep 1
  tmux capture-pane -p -t $session > "$out/$1"
}
expect() {  # expect <screen> <text>
  if ! grep -qF -- "$2" "$out/$1"; then
    echo "tmux-walk: screen '$1' lacks: $2"; cat "$out/$1"; fail=1
  fi
}
keys() { tmux send-keys -t $session "$@"; sleep 0.5; }

tmux new-session -d -s $session -x 80 -y 25 \
  "$build/host/firmware/firmware --varstore $out/variables.store --volume $out/volume --driver FormDisplay \
   --driver PlatformSetup MenuApp; echo firmware-ended-\$?; sleep 30"
sleep 1.5
screen front
expect front "Boot Maintenance Manager"
keys Down Down Down Enter
screen maint
expect maint "Boot Options"
expect maint "Auto Boot Time-out"
keys Enter
screen options
expect options "Add Boot Option"
keys Down Enter
screen volumes
expect volumes "File Explorer"
expect volumes "NO VOLUME LABEL,"
keys Enter
screen root
expect root "***NEW FOLDER***"
expect root "shell.efi"
keys Down Down Enter
screen description
expect description "Modify Boot Option Description"
expect description "shell.efi"
keys Enter
keys -l "Walk Shell"
keys Enter
screen typed
expect typed "Walk Shell"
keys Down Down Enter
screen committed
expect committed "Boot Options"
keys Escape Escape
screen back
expect back "Boot Manager"
keys Up Enter
screen manager
expect manager "Walk Shell"
keys Down Enter
sleep 1
keys Escape
screen shell
expect shell "UEFI Interactive Shell"
expect shell "Shell>"
keys -l "exit"
keys Enter
screen returned
expect returned "Boot Manager Menu"
keys Escape
screen front2
expect front2 "Continue"
keys Down Down Enter
screen quit
expect quit "firmware-ended-0"
[ $fail -eq 0 ] && echo "tmux-walk: an option added from the file explorer is listed and boots the Shell"
exit $fail

#!/bin/sh
# The interactive check on a real terminal: the host firmware with FormDisplay and PlatformSetup runs the
# form launcher in an 80x25 tmux session; a resolution is chosen and committed, the machine reset, and at
# the next start the screen tokens hold the choice and the form shows it.
#   host/forms/tests/tmux-check.sh <build dir>
set -u
build=${1:?usage: tmux-check.sh <build dir>}
session=fbcheck$$
out=$(mktemp -d)
fail=0
trap 'tmux kill-session -t $session 2>/dev/null; rm -rf "$out"' EXIT

screen() {
  sleep 1
  tmux capture-pane -p -t $session > "$out/$1"
}
expect() {  # expect <screen> <text>
  if ! grep -qF -- "$2" "$out/$1"; then
    echo "tmux-check: screen '$1' lacks: $2"; cat "$out/$1"; fail=1
  fi
}
start() {
  tmux kill-session -t $session 2>/dev/null
  tmux new-session -d -s $session -x 80 -y 25 \
    "$build/host/firmware/firmware --varstore $out/variables.store --driver FormDisplay --driver PlatformSetup \
     FormLauncher; echo firmware-ended-\$?; sleep 30"
  sleep 1.5
}

start
screen launcher
expect launcher "Screen tokens at this start: 800 x 600"
expect launcher "1. Zelk Platform Configuration"
tmux send-keys -t $session 1
screen form
expect form "Zelk Settings"
expect form "Unset"
expect form "Commit Changes and Exit"
tmux send-keys -t $session Down Enter
screen chooser
expect chooser "1920x1080"
tmux send-keys -t $session Down Down Enter
screen chosen
expect chosen "Configuration changed"
tmux send-keys -t $session Down Enter
screen back
expect back "Form launcher"
tmux send-keys -t $session r
screen reset
expect reset "firmware-ended-0"

start
screen after
expect after "Screen tokens at this start: 1280 x 720"
tmux send-keys -t $session 1
screen shown
expect shown "1280x720"
tmux send-keys -t $session Escape
screen left
expect left "Form launcher"
tmux send-keys -t $session q
screen quit
expect quit "firmware-ended-0"
[ $fail -eq 0 ] && echo "tmux-check: a resolution chosen in the form is applied after a reset"
exit $fail

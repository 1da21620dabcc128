#!/bin/sh
# The interactive check on a real terminal: runs form_display_demo (the FormDisplay image under a stand-in
# browser) in an 80x25 tmux session, types through a page, an editor, the save prompt and a pop-up, and
# checks what the terminal shows at each step.
#   setup/display/tests/tmux-check.sh <build dir>
set -u
build=${1:?usage: tmux-check.sh <build dir>}
session=fdcheck$$
out=$(mktemp -d)
fail=0
trap 'tmux kill-session -t $session 2>/dev/null; rm -rf "$out"' EXIT

screen() {
  sleep 0.7
  tmux capture-pane -p -t $session > "$out/$1"
  tmux capture-pane -p -e -t $session > "$out/$1.colours"
}
expect() {  # expect <screen> <text>
  if ! grep -qF -- "$2" "$out/$1"; then
    echo "tmux-check: screen '$1' lacks: $2"; cat "$out/$1"; fail=1
  fi
}

tmux new-session -d -s $session -x 80 -y 25 \
  "EFI_IMAGE_DIR=$build/images $build/setup/display/tests/form_display_demo $out/result; sleep 30"
sleep 1
screen page
expect page "│                                Display Check                                 │"
expect page "   Questions                                             Boot from the network"
expect page "   Network boot               [X]                        before the disks."
expect page "   System date                [12/26/2026]"
expect page " ► More settings"
expect page "│                         F9=Reset to Defaults      F10=Save                   │"
expect page "│ ↑↓=Move Highlight       <Spacebar>Toggle Checkbox Esc=Exit                   │"

tmux send-keys -t $session Down Down Enter
screen numeric
expect numeric "   Timeout                    [   ]"
tmux send-keys -t $session 4 2 Enter Down Down Enter
screen dialog
expect dialog "│Please type in your data│"
tmux send-keys -t $session " Bench" Enter
screen changed
expect changed "   Timeout                    [42]"
expect changed "   Owner                      Lab Bench"
expect changed "Configuration changed"

tmux send-keys -t $session Escape
screen save
expect save "│Press 'Y' to save and exit, 'N' to discard and exit, 'ESC' to cancel.│"
tmux send-keys -t $session y
screen popup
expect popup "│The display check is over.│"
expect popup "│   [ Ok ]      [Cancel]   │"
# Pop-ups are light gray on blue: the terminal got a blue background for them.
if ! grep -q "44m" "$out/popup.colours"; then echo "tmux-check: the pop-up is not drawn on blue"; fail=1; fi
tmux send-keys -t $session Enter
sleep 1
if ! grep -qF "display check: saved, ok" "$out/result"; then
  echo "tmux-check: unexpected outcome: $(cat "$out/result")"; fail=1
fi
[ $fail -eq 0 ] && echo "tmux-check: the engine draws correctly on a real terminal"
exit $fail

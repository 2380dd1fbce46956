#!/usr/bin/env bash
# Runs termdemo inside a private tmux server and checks that keys (a lone Esc included), an SGR
# mouse press and a bracketed paste arrive as the right events, and that after Ctrl+C and after
# SIGTERM the terminal is given back: alternate screen off, cursor visible, mouse capture off.
#   e2e_tmux.sh PATH_TO_TERMDEMO
set -uo pipefail
demo=$1
export TERM=${TERM:-xterm-256color}
export LC_ALL=C.UTF-8
[ "$TERM" = dumb ] && export TERM=xterm-256color
work=$(mktemp -d)
socket="lorvane-e2e-$$"
tmx() { tmux -L "$socket" -f /dev/null "$@"; }
cleanup() { tmx kill-server >/dev/null 2>&1; rm -rf "$work"; }
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Waits up to 10 s for a command to succeed.
wait_for() {
  for _ in $(seq 100); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
log_has() { grep -qxF -- "$2" "$1"; }
exited() { [ -s "$1.status" ]; }
modes() { tmx display -p -t "$1" '#{alternate_on} #{cursor_flag} #{mouse_any_flag}'; }

# Starts the demo in a new window and waits until it has drawn. A shell stays behind in the
# pane after the demo ends, so the pane's modes show what the demo left behind (a dead pane's
# cursor flag is tmux's own business). The demo's exit status goes to LOG.status.
start_demo() {
  local name=$1 log=$2
  tmx new-window -d -n "$name" "'$demo' --log '$log'; echo \$? > '$log.status'; exec sleep 600"
  wait_for log_has "$log" ready || { fail "$name: demo did not start"; return 1; }
}

tmx new-session -d -s e2e -x 100 -y 30 || { echo "cannot start tmux"; exit 1; }

# Events, then Ctrl+C.
log1="$work/events.log"
if start_demo keys "$log1"; then
  [ "$(modes keys)" = "1 0 1" ] || fail "while running: modes are '$(modes keys)', want '1 0 1'"
  screen=$(tmx capture-pane -p -t keys)
  grep -q "╭ termdemo ─" <<<"$screen" || fail "the panel with its title is not drawn"
  grep -q "Ctrl+C quits" <<<"$screen" || fail "the bottom title is not drawn"
  grep -qP "[\\x{2801}-\\x{28FF}]" <<<"$screen" || fail "the braille chart is not drawn"
  tmx send-keys -t keys C-Up
  wait_for log_has "$log1" "Key(Ctrl+Up)" || fail "Ctrl+Up did not arrive"
  tmx send-keys -t keys F9
  wait_for log_has "$log1" "Key(F9)" || fail "F9 did not arrive"
  tmx send-keys -t keys Escape
  wait_for log_has "$log1" "Key(Esc)" || fail "a lone Esc was not resolved"
  tmx send-keys -t keys -H 1b 5b 3c 30 3b 31 30 3b 35 4d
  wait_for log_has "$log1" "Mouse(Down Left 9,4)" || fail "SGR mouse press did not arrive"
  tmx set-buffer -b e2e "pasted text"
  tmx paste-buffer -p -b e2e -t keys
  wait_for log_has "$log1" "Paste(pasted text)" || fail "bracketed paste did not arrive"
  shown() { tmx capture-pane -p -t keys | grep -qF "Paste(pasted text)"; }
  wait_for shown || fail "the paste event is not shown on screen"
  tmx send-keys -t keys C-c
  wait_for exited "$log1" || fail "Ctrl+C did not end the demo"
  [ "$(modes keys)" = "0 1 0" ] || fail "after Ctrl+C: modes are '$(modes keys)', want '0 1 0'"
  status=$(cat "$log1.status")
  [ "$status" = 0 ] || fail "after Ctrl+C: exit status $status"
fi

# SIGTERM.
log2="$work/term.log"
if start_demo term "$log2"; then
  pid=$(sed -n 's/^pid //p' "$log2")
  kill -TERM "$pid"
  wait_for exited "$log2" || fail "SIGTERM did not end the demo"
  [ "$(modes term)" = "0 1 0" ] || fail "after SIGTERM: modes are '$(modes term)', want '0 1 0'"
  status=$(cat "$log2.status")
  [ "$status" = 143 ] || fail "after SIGTERM: exit status $status, want 143 (killed by SIGTERM)"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- events seen:"; cat "$log1" 2>/dev/null
  exit 1
fi
echo "tmux end-to-end checks passed"

# Steps shared by the program tests that drive the product `selvarin` beside
# the real engine under session_harness.sh; sourced, never run.
#
#   source desktop_steps.sh <selvarin>
#   start_product               the shell starts the engine; the page boots
#   onboard_with_wizard         the first-run wizard, from the keyboard
#   on_exit <pid>               killed when the test ends
#
# The caller may export variables for the engine (it inherits the shell's
# environment) before start_product. SELVARIN_SCREENSHOT=<prefix> keeps a
# screenshot of each step.
command -v xdotool >/dev/null || { echo "skipped: xdotool is not installed"; exit 77; }
command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit 77; }
command -v import >/dev/null || { echo "skipped: import (ImageMagick) is not installed"; exit 77; }
program=$1
[ -x "$(dirname "$program")/selvarin-sidecar" ] || { echo "skipped: no engine beside $program"; exit 77; }

dir=$(mktemp -d)
export SELVARIN_DATA_DIR=$dir/data
# Nothing listens there: the engine beside the window never asks the public calendar feed.
export SELVARIN_CALENDAR_FEED_ORIGIN=http://127.0.0.1:9
mkdir -p "$SELVARIN_DATA_DIR"
shell_pid=
engine_pid=
token=
window=
extra_pids=()
on_exit() { extra_pids+=("$1"); }
cleanup() {
  if [ -n "$shell_pid" ]; then kill "$shell_pid" 2>/dev/null || true; fi
  if [ -n "$engine_pid" ]; then kill -9 "$engine_pid" 2>/dev/null || true; fi
  for pid in "${extra_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "== shell stderr"
  cat "$dir/stderr"
  if [ -f "$SELVARIN_DATA_DIR/logs/sidecar.log" ]; then
    echo "== engine log (last lines)"
    tail -n 40 "$SELVARIN_DATA_DIR/logs/sidecar.log"
  fi
  exit 1
}
shot() {
  if [ -n "${SELVARIN_SCREENSHOT:-}" ] && command -v import >/dev/null; then
    mkdir -p "$(dirname "$SELVARIN_SCREENSHOT")"
    import -window root "$SELVARIN_SCREENSHOT-$1.png"
  fi
}
engine() { curl -s -m 2 -H "X-Selvarin-Token: $token" "http://127.0.0.1:8765$1"; }
wait_engine() {  # <path> <text the answer must hold> [tries of 0.2 s]
  for _ in $(seq "${3:-100}"); do
    engine "$1" | grep -qF -- "$2" && return 0
    sleep 0.2
  done
  fail "$1 never answered with $2; last: $(engine "$1")"
}
# Whether the page's local storage holds a key; WebKit may keep it as UTF-16.
stored() {  # <key>
  grep -rqaP "$(sed 's/./&\\x00?/g' <<<"$1")" "$XDG_DATA_HOME/com.selvarin.app/webview" 2>/dev/null
}
wait_stored() {  # <key> <what it shows>
  for _ in $(seq 100); do
    stored "$1" && return 0
    sleep 0.2
  done
  fail "$2"
}
# The colour of one point of the screen, as #RRGGBB.
pixel() {  # <x> <y>
  import -window root -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null |
    grep -o '#[0-9A-Fa-f]\{6\}' | head -1
}
# A screen's script arrives when it arrives: a step waits for what the screen
# draws, told by the colour of a point where the screens before it differ.
wait_pixel() {  # <x> <y> <#RRGGBB> <what it shows>
  for _ in $(seq 150); do
    [ "$(pixel "$1" "$2")" = "$3" ] && return 0
    sleep 0.2
  done
  shot "waited-for-$1-$2"
  fail "$4 (the point $1,$2 is $(pixel "$1" "$2"), not $3)"
}
keys() { for k in "$@"; do xdotool key "$k"; sleep 0.1; done; }
typed() { xdotool type --delay 15 "$1"; sleep 0.1; }
# A click at a point of the window, which fills the 1280x800 screen.
click_at() {  # <x> <y>
  xdotool mousemove --window "$window" "$1" "$2" click 1
  sleep 0.2
}

start_product() {
  "$program" 2>"$dir/stderr" &
  shell_pid=$!
  for _ in $(seq 200); do
    grep -qx "selvarin sidecar ready on port 8765" "$dir/stderr" 2>/dev/null && break
    sleep 0.1
  done
  grep -qx "selvarin sidecar ready on port 8765" "$dir/stderr" || fail "the shell did not start the engine"
  engine_pid=$(pgrep -P "$shell_pid" -f selvarin-sidecar || true)
  [ -n "$engine_pid" ] || fail "the engine is not the shell's child"
  token=$(tr '\0' '\n' <"/proc/$engine_pid/environ" | sed -n 's/^SELVARIN_AUTH_TOKEN=//p')
  [ -n "$token" ] || fail "the engine got no token"

  # Without the approvals list the page's first refresh fails and it stays on
  # its unreachable screen, so there is no wizard to drive.
  local status
  status=$(curl -s -m 2 -o /dev/null -w '%{http_code}' -H "X-Selvarin-Token: $token" \
    http://127.0.0.1:8765/chat/approvals)
  if [ "$status" = 404 ]; then
    shot unreachable
    echo "skipped: the engine does not serve GET /chat/approvals yet"
    exit 77
  fi

  # The boot records the engine's address before its first refresh.
  wait_stored baseUrl "the page did not boot"
  window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Selvarin$' | head -1)
  [ -n "$window" ] || fail "no window"
  xdotool windowfocus --sync "$window"
}

onboard_with_wizard() {
  wait_engine /settings '"onboarded":false'
  # The wizard's panel (the theme's panel colour) stands where the splash, the
  # unreachable screen and a screen that failed to load show the bare page
  # background.
  wait_pixel 330 300 "#11151C" "the set-up wizard did not show"
  shot wizard
  # The workspace (never the wizard) records the chat it shows.
  ! stored chatSessionId || fail "the workspace opened before onboarding"
  # The wizard's first focusable control is the risk acknowledgement.
  keys Tab space Tab Return
  sleep 0.5
  keys Tab
  typed "sk-test-key"
  keys Tab
  typed "51234567"
  keys Tab
  typed "demo-pass"
  keys Tab
  typed "Selvarin-Demo"
  shot credentials
  # Past the terminal path and Back to "Connect & continue".
  keys Tab Tab Tab Return
  wait_engine /settings '"mt5_login":51234567'
  sleep 2  # the symbols load before the markets step shows
  keys Tab
  typed "EURUSD"
  keys Tab Return
  sleep 0.3
  shot markets
  keys Tab Tab Return
  sleep 0.5
  # Two mode cards, four limits and Back, then "Finish setup".
  keys Tab Tab Tab Tab Tab Tab Tab Tab
  shot risk
  keys Return
  wait_engine /settings '"onboarded":true'
  local settings
  settings=$(engine /settings)
  grep -qF '"allowed_symbols":["EURUSD"]' <<<"$settings" || fail "markets not saved: $settings"
  grep -qF '"approval_mode":"confirm"' <<<"$settings" || fail "mode not saved: $settings"
  grep -qF '"has_openai_key":true' <<<"$settings" || fail "key not handed over: $settings"

  wait_stored chatSessionId "the workspace did not open after onboarding"
}

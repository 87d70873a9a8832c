#!/usr/bin/env bash
# A new user's first steps in the window, run by session_harness.sh: after the
# first-run wizard (approval mode confirm), with the engine's model calls going
# to the fake OpenAI server, the user asks the agent in the chat and gets a
# Markdown reply, approves the market order the agent proposes so that it
# reaches the simulated terminal, and starts a trading session, whose
# keep-awake request travels from the engine over the page's WebSocket feed to
# the shell, which asks logind for a sleep inhibitor; then opens the settings.
#
#   workspace_program_test.sh <selvarin> <openai_fake>   (the engine beside selvarin)
#   SELVARIN_SCREENSHOT=<prefix> keeps a screenshot of each step.
set -euo pipefail
source "$(dirname "$0")/desktop_steps.sh" "$1"
fake_bin=$2
[ -x "$fake_bin" ] || { echo "skipped: no fake OpenAI server at $fake_bin"; exit 77; }
for tool in dbus-daemon dbus-monitor; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

# The fake OpenAI server; it prints its port first.
"$fake_bin" >"$dir/fake.out" &
on_exit $!
for _ in $(seq 100); do
  fake_port=$(head -1 "$dir/fake.out" 2>/dev/null || true)
  [ -n "$fake_port" ] && break
  sleep 0.05
done
[ -n "$fake_port" ] || fail "the fake OpenAI server did not start"
fake="http://127.0.0.1:$fake_port"
export OPENAI_BASE_URL=$fake/v1
turns() {  # <turn JSON>...
  local list
  list=$(printf '%s,' "$@")
  curl -s -m 2 -H 'Content-Type: application/json' -d "{\"turns\":[${list%,}]}" \
    "$fake/_fake/turns" >/dev/null || fail "the fake OpenAI server refused the turns"
}

# The shell's sleep inhibitor goes to the system bus: here a private bus that
# nobody serves logind on, watched for the call.
dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$dir/bus.address" 4>"$dir/bus.pid"
on_exit "$(cat "$dir/bus.pid")"
export DBUS_SYSTEM_BUS_ADDRESS
DBUS_SYSTEM_BUS_ADDRESS=$(head -1 "$dir/bus.address")
dbus-monitor --address "$DBUS_SYSTEM_BUS_ADDRESS" \
  "type='method_call',interface='org.freedesktop.login1.Manager'" >"$dir/inhibit.log" 2>&1 &
on_exit $!

# A calendar pulled a moment ago with nothing high-impact in it: the news
# blackout check needs one, and the test has no network.
now=$(date -u +%Y-%m-%dT%H:%M:%S+00:00)
later=$(date -u -d '+3 days' +%Y-%m-%dT12:00:00+00:00)
cat >"$SELVARIN_DATA_DIR/calendar_cache.json" <<JSON
{"fetched_at": "$now", "source": "forexfactory",
 "events": [{"title": "Bank Holiday", "country": "JPY", "impact": "Low", "time": "$later"}]}
JSON

start_product
onboard_with_wizard
shot workspace

# 1. A chat turn: typed in the composer, answered in Markdown.
turns '{"items":[{"message":"EURUSD is **range-bound** today:\n\n- support 1.0800\n- resistance 1.0900"}]}'
click_at 610 752  # the composer
typed "Analyze EURUSD H1"
keys Return
wait_engine "/chat/history?session_id=main" '{"role":"assistant","text":"EURUSD is **range-bound** today:'
engine "/chat/history?session_id=main" | grep -qF '{"role":"user","text":"Analyze EURUSD H1"}' ||
  fail "the user's message is not in the chat: $(engine "/chat/history?session_id=main")"
curl -s -m 2 "$fake/_fake/requests" | grep -qF 'Analyze EURUSD H1' ||
  fail "the engine did not ask the model"
# "Response ready" reaches the page only over the engine's WebSocket feed, and
# the page keeps its agent log in local storage.
wait_stored "Response ready" "no agent activity reached the page over the feed"
shot chat

# 2. The agent proposes a market order; in confirm mode it waits for approval.
turns '{"items":[{"function_call":{"name":"place_market_order","call_id":"call_buy","arguments":"{\"symbol\":\"EURUSD\",\"side\":\"buy\",\"volume\":0.01,\"sl\":1.04,\"tp\":1.2,\"comment\":\"Selvarin\"}"}}]}' \
  '{"items":[{"message":"Order placed: **BUY 0.01 EURUSD**."}]}'
click_at 610 752
typed "Buy 0.01 EURUSD"
keys Return
wait_engine /chat/approvals '"tool_name":"place_market_order"'
wait_stored "Trade approval required" "the approval did not reach the page over the feed"
# The page refreshes its approvals and ends the turn; its buttons stay
# disabled until then, and nothing outside the page shows that moment.
sleep 3
shot approval
# Toasts stand in a band of their own above the content while they last; the
# clicks below aim at the content where it stands once they are gone.
sleep 5
! engine /mt5/positions | grep -qF '"symbol":"EURUSD"' || fail "the order went out before its approval"
# A click on the Chat tab starts keyboard navigation there; its approval card
# follows the Agent tab, the toolbar's History, New chat and Clear, and the
# "Open Agent" link.
click_at 327 83
keys Tab Tab Tab Tab Tab Tab
shot approve-focused
keys Return
wait_engine /mt5/positions '"symbol":"EURUSD"'
wait_engine /chat/approvals '"approvals":[]'
# The run resumed with the order's outcome (it is not written to the chat).
grep -qF '"call_id":"call_buy","output"' <<<"$(curl -s -m 2 "$fake/_fake/requests")" ||
  fail "the run did not resume after the approval"
sleep 2  # the page refreshes its positions
shot approved
sleep 5  # the outcome's toast goes

# 3. A trading session from the side panel: "Run until stopped", which stands
# at the panel's lower edge in the 1280x800 window, above the kill switch.
turns '{"items":[{"message":"Tick: EURUSD quiet, holding the position."}]}' \
  '{"items":[{"message":"Tick: still quiet."}]}' \
  '{"items":[{"message":"Tick: still quiet."}]}'
shot start-focused
click_at 91 614
wait_engine /session '"running":true'
# keep_awake goes from the engine over the feed to the page, which hands it to
# the shell, which asks logind for its sleep inhibitor.
for _ in $(seq 100); do
  grep -q 'member=Inhibit' "$dir/inhibit.log" && break
  sleep 0.2
done
grep -q 'member=Inhibit' "$dir/inhibit.log" || fail "the shell asked for no sleep inhibitor"
grep -qF '"sleep:idle"' "$dir/inhibit.log" || fail "another inhibitor: $(cat "$dir/inhibit.log")"
wait_stored "Session tick complete" "the session's first tick did not reach the page"
shot session

# 4. The settings screen, whose script the window fetches apart from the rest:
# once drawn it asks the engine for the model list, which the engine gets from
# the model server, so that request shows the screen is there.
models_asked() {
  curl -s -m 2 "$fake/_fake/requests" | { grep -oF '"path":"/v1/models"' || true; } | wc -l
}
before=$(models_asked)
click_at 321 31  # Settings in the top bar
for _ in $(seq 100); do
  [ "$(models_asked)" -gt "$before" ] && break
  sleep 0.2
done
[ "$(models_asked)" -gt "$before" ] || fail "the settings screen did not show"
shot settings
echo "workspace program test passed"

#!/usr/bin/env bash
# Installs everything, builds, starts the local development service and runs the client headless
# (tesselctl) on the simulated platform against it, with a fresh state root. The built bundle is copied
# into <root>/Applications first and that copy runs: a copy anywhere else counts as not installed and
# cannot connect. Extra arguments are one tesselctl command; by default "prepare", "state", "connect"
# and "sim show" run in turn (the exit status is connect's).
#
# With no display (neither DISPLAY nor WAYLAND_DISPLAY), the screens the run reached are then drawn
# offscreen by tessel-uishots from the same root's `tesselctl state` (no tray, as on a headless
# session) and the paths of the pictures printed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_BUILD_TESTS=OFF -DTESSEL_BUILD_BENCH=OFF >/dev/null
HEADLESS=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then HEADLESS=1; fi
TARGETS=(tesselctl tessel-devservice)
if [ "$HEADLESS" = 1 ]; then TARGETS+=(tessel-uishots); fi
ninja -C build/dev -j "$(nproc)" "${TARGETS[@]}"

ROOT=${TESSEL_ROOT:-$(mktemp -d /tmp/tessel-root.XXXXXX)}
export TESSEL_ROOT=$ROOT
PORT=${TESSEL_DEV_PORT:-18443}
SERVICE_LOG="$ROOT/devservice.log"
build/dev/tools/devservice/tessel-devservice --port "$PORT" --ca-out "$ROOT/dev-ca.pem" >"$SERVICE_LOG" 2>&1 &
SERVICE_PID=$!
trap 'kill $SERVICE_PID 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$ROOT/dev-ca.pem" ] && break; sleep 0.1; done
export TESSEL_SERVICE_ORIGIN="https://127.0.0.1:$PORT" TESSEL_CA_FILE="$ROOT/dev-ca.pem"
echo "state root: $ROOT; development service: $TESSEL_SERVICE_ORIGIN" >&2

# The installed copy, replacing one left by an earlier run under the same root.
APPS="$ROOT/Applications"
mkdir -p "$APPS"
rm -rf "$APPS/TesselVPN.app"
cp -a build/dev/TesselVPN.app "$APPS/"
CTL="$APPS/TesselVPN.app/Contents/MacOS/tesselctl"
# Draws the screens the run reached and prints where the pictures are: the home screen in the state
# the run left (the controller's fields as `tesselctl state` prints them, on one line with the build
# number last, which the stand-in has no use for; no tray, as on a headless session), and each step
# of the approval guide the simulated system showed.
render_screens() {
  local shots="$ROOT/screens" state="$ROOT/screens/state.json" uishots=build/dev/tools/uishots/tessel-uishots
  local status=0 step
  mkdir -p "$shots"
  "$CTL" state | sed -E 's/,"build":[0-9]+\}$/}/' >"$state"
  echo "screens drawn offscreen (no display):" >&2
  "$uishots" --scene home.notray --state "$state" --out "$shots/home.png" --items "$shots/home.items.json" || status=1
  for step in $("$CTL" sim show | grep -o '"guide":{[^}]*}' | grep -o '"steps":\[[^]]*\]' |
    sed -E 's/^"steps":\[//; s/\]$//' | tr ',' '\n' | tr -d '"' | sort -u); do
    "$uishots" --scene "guide.$step" --state "$state" --out "$shots/guide.$step.png" \
      --items "$shots/guide.$step.items.json" || status=1
  done
  return "$status"
}

rc=0
if [ $# -gt 0 ]; then
  "$CTL" "$@" || rc=$?
else
  "$CTL" prepare >/dev/null
  "$CTL" state
  # The simulated system is shown whatever the connect's outcome; the script then exits with it.
  "$CTL" connect || rc=$?
  "$CTL" sim show
fi
if [ "$HEADLESS" = 1 ]; then render_screens || echo "some screens could not be drawn" >&2; fi
exit "$rc"

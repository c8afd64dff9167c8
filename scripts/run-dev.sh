#!/usr/bin/env bash
# The development run. Installs everything and builds, then:
#
#   scripts/run-dev.sh          (as root) the real thing on Linux: sets up the end-to-end fixture
#                               (tests/tunneldend2end/fixture.h: a client namespace with the tunnel
#                               service tessel-tunneld and the development service in fixture mode, which
#                               hands out the fixture's real keys; a server namespace with a tessel-wg and
#                               a wireguard-go responder and addresses of the listed range behind them),
#                               then runs the installed client (TESSEL_PLATFORM=linux) in the client
#                               namespace: `tesselctl prepare`, `connect`, a ping and a small TCP
#                               transfer (iperf3) to a listed address through the tunnel, `traffic`,
#                               `disconnect` and `quit`, printing each result. Everything it made
#                               (namespaces, processes, folders) is removed at the end, also on a
#                               failure or Ctrl-C. Exit status: 0 when every step succeeded, else the
#                               first failing step's.
#   scripts/run-dev.sh --sim [COMMAND...]
#                               the simulated platform (TESSEL_PLATFORM=sim) against the development
#                               service on 127.0.0.1: `tesselctl prepare`, then `state`, `connect` and
#                               `sim show` (exit status: connect's); COMMAND instead runs that one
#                               tesselctl command. With no display, the screens the run reached are drawn
#                               offscreen by tessel-uishots and the paths of the pictures printed.
#
# Either way the built bundle is copied into <root>/Applications first and that copy runs: a copy
# anywhere else counts as not installed and cannot connect (and the tunnel service refuses to run as
# root from a folder a user could write).
set -euo pipefail
cd "$(dirname "$0")/.."

SIM=0
if [ "${1:-}" = --sim ]; then
  SIM=1
  shift
elif [ $# -gt 0 ]; then
  echo "usage: scripts/run-dev.sh | scripts/run-dev.sh --sim [TESSELCTL-COMMAND...]" >&2
  exit 2
fi
if [ "$SIM" = 0 ] && [ "$(id -u)" -ne 0 ]; then
  echo "run-dev.sh: the real run needs root (namespaces, a tun device, the tunnel service); --sim does not" >&2
  exit 2
fi

bash scripts/install-deps.sh
cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_BUILD_TESTS=ON -DTESSEL_BUILD_BENCH=OFF >/dev/null

# ---------------------------------------------------------------------------------------------------
# The simulated run.
run_sim() {
  local HEADLESS=0
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then HEADLESS=1; fi
  local TARGETS=(tesselctl tessel-devservice)
  if [ "$HEADLESS" = 1 ]; then TARGETS+=(tessel-uishots); fi
  ninja -C build/dev -j "$(nproc)" "${TARGETS[@]}"

  ROOT=${TESSEL_ROOT:-$(mktemp -d /tmp/tessel-root.XXXXXX)}
  export TESSEL_ROOT=$ROOT TESSEL_PLATFORM=sim
  local PORT=${TESSEL_DEV_PORT:-18443}
  local SERVICE_LOG="$ROOT/devservice.log"
  build/dev/tools/devservice/tessel-devservice --port "$PORT" --ca-out "$ROOT/dev-ca.pem" >"$SERVICE_LOG" 2>&1 &
  SERVICE_PID=$!
  trap 'kill $SERVICE_PID 2>/dev/null || true' EXIT
  for _ in $(seq 100); do [ -s "$ROOT/dev-ca.pem" ] && break; sleep 0.1; done
  export TESSEL_SERVICE_ORIGIN="https://127.0.0.1:$PORT" TESSEL_CA_FILE="$ROOT/dev-ca.pem"
  echo "state root: $ROOT; development service: $TESSEL_SERVICE_ORIGIN; platform: sim" >&2

  # The installed copy, replacing one left by an earlier run under the same root.
  local APPS="$ROOT/Applications"
  mkdir -p "$APPS"
  rm -rf "$APPS/TesselVPN.app"
  cp -a build/dev/TesselVPN.app "$APPS/"
  CTL="$APPS/TesselVPN.app/Contents/MacOS/tesselctl"

  local rc=0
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
  return "$rc"
}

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

if [ "$SIM" = 1 ]; then
  run_sim "$@"
  exit $?
fi

# ---------------------------------------------------------------------------------------------------
# The real run.
ninja -C build/dev -j "$(nproc)" tesselctl tessel-wg tessel-tunneld tessel-devservice tessel-e2efixture

ROOT=$(mktemp -d /tmp/tessel-root.XXXXXX) # root's own (0700), in the sticky /tmp: safe for the service
FIXTURE_PID=
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$FIXTURE_PID" ]; then
    kill -TERM "$FIXTURE_PID" 2>/dev/null || true
    wait "$FIXTURE_PID" 2>/dev/null || true
  fi
  rm -rf "$ROOT"
}
trap cleanup EXIT
trap 'echo "interrupted" >&2; exit 130' INT TERM

APPS="$ROOT/Applications"
mkdir -p "$APPS"
cp -a build/dev/TesselVPN.app "$APPS/"
BUNDLE="$APPS/TesselVPN.app/Contents/MacOS"
CTL="$BUNDLE/tesselctl"

# The fixture holds everything until it is signalled, then removes it; its output describes it.
build/dev/tests/tunneldend2end/tessel-e2efixture --tessel-wg "$BUNDLE/tessel-wg" --tunneld "$BUNDLE/tessel-tunneld" \
  --devservice build/dev/tools/devservice/tessel-devservice >"$ROOT/fixture.txt" 2>"$ROOT/fixture.log" &
FIXTURE_PID=$!
for _ in $(seq 300); do
  grep -qx READY "$ROOT/fixture.txt" 2>/dev/null && break
  kill -0 "$FIXTURE_PID" 2>/dev/null || break
  sleep 0.1
done
if ! grep -qx READY "$ROOT/fixture.txt"; then
  echo "run-dev.sh: the fixture did not come up:" >&2
  cat "$ROOT/fixture.log" >&2
  exit 1
fi
value() { sed -n "s/^$1=//p" "$ROOT/fixture.txt"; }
CLIENT_NS=$(value CLIENT_NS)
SERVER_NS=$(value SERVER_NS)
LISTED=$(value LISTED)
echo "fixture: client namespace $CLIENT_NS, server namespace $SERVER_NS, development service $(value ORIGIN)," \
  "tunnel service at $(value SOCKET) (device $(value INTERFACE)); state root $ROOT" >&2

# The client as it runs on the machine, inside the client namespace.
client() {
  ip netns exec "$CLIENT_NS" env TESSEL_ROOT="$ROOT" TESSEL_PLATFORM=linux TESSEL_TUNNEL_SOCKET="$(value SOCKET)" \
    TESSEL_SERVICE_ORIGIN="$(value ORIGIN)" TESSEL_CA_FILE="$(value CA_FILE)" QT_QPA_PLATFORM=offscreen \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$ROOT/no-bus" "$@"
}
rc=0
step() {
  local title=$1 status=0
  shift
  # Ctrl-C reaches the fixture as well, which then removes everything; a step's own program may take
  # the interrupt for itself (ping does), so the fixture's end is what stops the run.
  if ! kill -0 "$FIXTURE_PID" 2>/dev/null; then
    echo "run-dev.sh: the fixture has ended (interrupted); stopping" >&2
    exit 130
  fi
  echo "== $title" >&2
  "$@" || status=$?
  echo "== $title: exit $status" >&2
  if [ "$status" -ne 0 ] && [ "$rc" -eq 0 ]; then rc=$status; fi
}
transfer() {
  # iperf3's server in the server namespace tells the source it saw: the tunnel's address.
  ip netns exec "$SERVER_NS" iperf3 -s -1 -B "$LISTED" -p 5201 >"$ROOT/iperf3-server.txt" 2>&1 &
  local server=$!
  sleep 0.3
  local status=0
  ip netns exec "$CLIENT_NS" iperf3 -c "$LISTED" -p 5201 -n 1M -f m || status=$?
  wait "$server" || true
  grep -i "accepted connection from" "$ROOT/iperf3-server.txt" || true
  return "$status"
}

step "tesselctl prepare" client "$CTL" prepare
step "tesselctl connect" client "$CTL" connect
step "ping $LISTED through the tunnel" ip netns exec "$CLIENT_NS" ping -n -c 3 -i 0.3 -W 2 "$LISTED"
step "1 MB over TCP to $LISTED through the tunnel" transfer
step "tesselctl traffic" client "$CTL" traffic
step "tesselctl disconnect" client "$CTL" disconnect
step "tesselctl quit" client "$CTL" quit
exit "$rc"

#!/usr/bin/env bash
# Installs everything, builds, starts the local development service and runs the client headless
# (tesselctl) on the simulated platform against it, with a fresh state root. The built bundle is copied
# into <root>/Applications first and that copy runs: a copy anywhere else counts as not installed and
# cannot connect. Extra arguments are one tesselctl command; by default "prepare", "state", "connect"
# and "sim show" run in turn (the exit status is connect's).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_BUILD_TESTS=OFF -DTESSEL_BUILD_BENCH=OFF >/dev/null
ninja -C build/dev -j "$(nproc)" tesselctl tessel-devservice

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
if [ $# -gt 0 ]; then
  "$CTL" "$@"
else
  "$CTL" prepare >/dev/null
  "$CTL" state
  # The simulated system is shown whatever the connect's outcome; the script then exits with it.
  rc=0
  "$CTL" connect || rc=$?
  "$CTL" sim show
  exit "$rc"
fi

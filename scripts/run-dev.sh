#!/usr/bin/env bash
# Installs everything, builds, and runs the client headless (tesselctl) on the simulated platform
# against a fresh state root. Extra arguments are passed to tesselctl (default: "state").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/dev -j "$(nproc)"
ROOT=${TESSEL_ROOT:-$(mktemp -d /tmp/tessel-root.XXXXXX)}
echo "state root: $ROOT" >&2
CTL=build/dev/TesselVPN.app/Contents/MacOS/tesselctl
TESSEL_ROOT="$ROOT" "$CTL" "${@:-state}"

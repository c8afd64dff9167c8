#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests, the benchmarks and the dev run need.
# Idempotent: packages already present are left alone.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config git clang-format clang-tidy
  clang libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
  qt6-declarative-dev qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtqml-workerscript qml6-module-qtquick-templates
  qcoro-qt6-dev
  nlohmann-json3-dev libcpp-httplib-dev libssl-dev openssl
  libbenchmark-dev libgtest-dev
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-x11
  qml6-module-qtquick-shapes xvfb x11-utils xdotool
  fonts-dejavu-core libfontconfig-dev grep time lld xdg-utils
  curl
  # The network-namespace tests (tests/netns): the reference peer, its configuration tool, the traffic
  # and capture tools. Recommends stay out: wireguard-tools recommends a kernel image.
  wireguard-go wireguard-tools iperf3 tcpdump iputils-ping iproute2 nftables
  # The tunnel service: routes and the leak guard by netlink (libmnl); libnftables for its benchmark.
  libmnl-dev libnftables-dev
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

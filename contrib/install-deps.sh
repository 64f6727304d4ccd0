#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone and apt is not touched.
set -euo pipefail

PACKAGES=(
  # toolchain and build
  build-essential cmake ninja-build ccache pkg-config binutils lld
  # header-only signal connections of the in-process interfaces
  libboost-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev valgrind
  # the libFuzzer build of the fuzz harnesses (developers only; CI replays with GCC)
  clang-14 libclang-rt-14-dev
  # reference implementation in the benchmarks, and the openssl CLI used by tests
  libssl-dev openssl
  # the key-value store under the block index and the coins databases (its CMake
  # package links snappy by name)
  libleveldb-dev libsnappy-dev
  # the Tor control connection's event loop, and the gateway port-mapping clients
  libevent-dev libminiupnpc-dev libnatpmp-dev
  # HTTP clients the RPC server's tests and load runs start against it on loopback
  curl wrk
  # descriptor wallet files, and the command-line tool the wallet tests read them with
  libsqlite3-dev sqlite3
  # legacy wallet files, and the tools the tests make and check them with
  libdb5.3++-dev db5.3-util
  # ZeroMQ publishers, and the Python subscriber of the functional tests
  libzmq3-dev python3-zmq
  # the Qt 5 GUI: widgets, moc and rcc, the translation tools, and glyphs for offscreen
  # rendering in its tests
  qtbase5-dev qtbase5-dev-tools qttools5-dev qttools5-dev-tools fonts-dejavu-core
  # QR codes of payment requests, and the decoder the tests read the saved images back with
  libqrencode-dev zbar-tools
  # the GUI's one run in a real window: a virtual X server, its access file, the key and window
  # tools the scenario drives it with, the screenshot tools, and the window-manager message
  xvfb xauth xdotool imagemagick x11-utils python3-xlib
  # a small window manager, so that screenshots show windows framed and placed as a person's are
  openbox
  # table generators under tools/ (never run by the build)
  python3 python3-cryptography
)

# Proxies and routers the network tests start themselves, each with its own config and
# temp dir on loopback; their system services must never run.
DAEMONS=(microsocks tor i2pd socat iproute2 miniupnpd-nftables miniupnpc nftables)
PACKAGES+=("${DAEMONS[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# A service that started anyway (an older install, a guard that was not there) is stopped
# and disabled; nothing here needs it.
stop_daemon_services() {
  for svc in tor i2pd miniupnpd; do
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
      $SUDO systemctl stop "$svc" >/dev/null 2>&1 || true
      $SUDO systemctl disable "$svc" >/dev/null 2>&1 || true
    fi
    if [ -x "/etc/init.d/$svc" ]; then
      $SUDO "/etc/init.d/$svc" stop >/dev/null 2>&1 || true
    fi
    if command -v update-rc.d >/dev/null 2>&1 && [ -x "/etc/init.d/$svc" ]; then
      $SUDO update-rc.d "$svc" disable >/dev/null 2>&1 || true
    fi
  done
}

if [ ${#missing[@]} -eq 0 ]; then
  stop_daemon_services
  exit 0
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# miniupnpd asks for its interfaces and whether to start at boot: no start, no interface.
if printf '%s\n' "${missing[@]}" | grep -q '^miniupnpd'; then
  printf '%s\n' "miniupnpd miniupnpd/start_daemon boolean false" \
    "miniupnpd miniupnpd/ip6script boolean false" \
    "miniupnpd miniupnpd/listen string " \
    "miniupnpd miniupnpd/iface string " | $SUDO debconf-set-selections 2>/dev/null || true
fi
$SUDO apt-get update -q
# While installing, invoke-rc.d asks policy-rc.d and starts nothing when it exits 101.
# A policy file already present is the machine's own and stays as it is.
POLICY=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 0755 "$POLICY"
  made_policy=1
fi
remove_policy() { if [ "$made_policy" -eq 1 ]; then $SUDO rm -f "$POLICY"; fi; }
trap remove_policy EXIT
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
stop_daemon_services

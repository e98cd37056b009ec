#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its
# demo. Idempotent: when everything is present it changes nothing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake pkg-config git
  # libraries
  libjsoncpp-dev libssl-dev zlib1g-dev libzip-dev libpng-dev uuid-dev libcap-dev
  libconcurrentqueue-dev libnetfilter-queue-dev libmnl-dev libcurl4-openssl-dev libre2-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libc-ares-dev
  # real peers and network tools used by tests and the demo
  iproute2 iptables ethtool procps psmisc dnsmasq bind9-dnsutils iperf3
  jq curl
  # headless UI tests: a private X display and session bus, WebKitGTK
  libglib2.0-dev libwebkit2gtk-4.1-dev xvfb xauth dbus x11-utils libx11-dev xdotool
  # a font with Chinese glyphs: the program's own status and error texts
  fonts-wqy-microhei
  # real X input and a window manager for the GTK window tests
  libxtst-dev openbox
  # tray tests: a StatusNotifierWatcher on the session bus, D-Bus tools, X input
  dbus-daemon libglib2.0-bin ayatana-indicator-application xdotool
  # WebKit's sandbox for web processes of a non-root user
  bubblewrap xdg-dbus-proxy
  # setpriv for the privilege tests
  util-linux
  # the desktop's opener and user directories, and the content types it opens by
  xdg-utils xdg-user-dirs file shared-mime-info
  # the scenario benchmark: the comparison tunnels and the round-trip probe
  openvpn wireguard-go wireguard-tools shadowsocks-libev python3
  # HTTP, download and update tests: a real web server, certificates, archives
  nginx openssl unzip zip binutils
  # probe and time tests: an NTP server, a shifted clock, reference ping tools
  chrony faketime tzdata fping iputils-ping traceroute ntpsec-ntpdate libcap2-bin
)

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup.sh: all packages present"
fi

# dnsmasq's own service would hold port 53 on the host; tests start their
# own instances inside namespaces. OpenVPN and shadowsocks are only started
# by the benchmark, never as host services (shadowsocks-libev enables its
# server at install); nginx and chronyd are started by the tests that need
# them, each with its own configuration. Disabling also works without systemd as init.
for service in dnsmasq openvpn shadowsocks-libev nginx chrony; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-enabled "$service" >/dev/null 2>&1; then
    systemctl disable --now "$service" >/dev/null 2>&1 || true
  fi
done

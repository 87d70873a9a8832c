#!/usr/bin/env bash
# Installs exactly what building and testing needs, and only what is missing.
# Safe to run again and again: apt-get update runs only when a package is absent.
#   install-deps.sh        what make run / test / bench / sanitize need
#   install-deps.sh fuzz   and clang with libFuzzer, for make fuzz only
set -euo pipefail

PACKAGES=(
  g++ make cmake ninja-build ccache pkg-config ca-certificates tzdata clang-format clang-tidy
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libsqlite3-dev libssl-dev
  libhowardhinnant-date-dev libgtest-dev libgmock-dev libbenchmark-dev libicu-dev
  python3 python3-cryptography python3-cryptography-vectors python3-pandas python3-numpy
  sqlite3 openssl wrk nodejs chromium
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
  xvfb xauth dbus gnome-keyring imagemagick xdotool curl
  # bench/ only: the reference servers beside the engine
  nginx-light python3-fastapi python3-uvicorn
)
if [ "${1:-}" = fuzz ]; then
  PACKAGES+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian ships npm apart from nodejs; some nodejs builds carry their own.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive ${SUDO:-} apt-get install -y -qq --no-install-recommends npm
fi

# The web front end's packages, from its lock file; again only when missing or stale.
web_dir="$(dirname "$0")/../web"
if [ -f "$web_dir/package-lock.json" ] && { [ ! -f "$web_dir/node_modules/.package-lock.json" ] ||
  [ "$web_dir/package-lock.json" -nt "$web_dir/node_modules/.package-lock.json" ]; }; then
  (cd "$web_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi

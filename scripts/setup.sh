#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine. Safe to run again.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  qt6-base-dev qt6-qpa-plugins qt6-wayland libgl-dev fonts-dejavu-core fonts-liberation2
  libopencv-core-dev libopencv-imgproc-dev
  libtinyxml2-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev
  xvfb xauth weston
  libtriangle-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

# Triangle lives in Debian's non-free component. The URI is taken from the
# machine's own Debian entry so that no host name is kept in this repository.
NONFREE=/etc/apt/sources.list.d/marlix-nonfree.sources
if [ ! -f "$NONFREE" ]; then
  uri=""
  suite=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # First deb822 stanza that is not the security archive.
    uri=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
    suite=$(awk '/^URIs:/ {u=$2} /^Suites:/ && u !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list)
    suite=$(awk '$1=="deb" && $2 !~ /security/ {print $3; exit}' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    echo "setup: no Debian sources entry found to copy for non-free" >&2
    exit 1
  fi
  [ -n "$suite" ] || suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  $SUDO tee "$NONFREE" >/dev/null <<ENTRY
Types: deb
URIs: $uri
Suites: $suite
Components: non-free
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
ENTRY
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"

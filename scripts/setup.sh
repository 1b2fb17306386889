#!/usr/bin/env bash
# Installs every build, run and test dependency from Debian's packages.
# Safe to run again; quick when everything is already there.
set -euo pipefail

# runc is named so that Podman's "crun | runc" is met by runc: crun fails on
# this platform's cgroup setup.
PACKAGES=(
  build-essential cmake pkg-config ninja-build
  nlohmann-json3-dev libbrotli-dev brotli libcurl4-openssl-dev libsodium-dev libarchive-dev libssl-dev openssl
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang
  webkit2gtk-driver xvfb xauth xdotool imagemagick x11-utils
  docker.io runc podman debootstrap openssh-client minisign curl python3 procps iproute2 netcat-openbsd
  ca-certificates
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

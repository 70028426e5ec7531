#!/usr/bin/env bash
# Installs, without questions, the Debian packages that the build, the tests and the
# demo need, and only those that are missing. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates openssl
  qt6-base-dev qt6-base-dev-tools libqt6dbus6 libqt6opengl6-dev
  qt6-webengine-dev
  libcurl4-openssl-dev libpugixml-dev libssl-dev libsqlite3-dev
  libfuse3-dev fuse3
  libcpp-httplib-dev davfs2 rclone
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libxcb1-dev
  tinyproxy xvfb xauth util-linux procps trayer xdotool openbox
  xdg-utils shared-mime-info desktop-file-utils
  vim dbus-daemon rsync python3
  libreoffice-dev libreoffice-core libreoffice-writer libreoffice-calc libreoffice-impress python3-uno
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

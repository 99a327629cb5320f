#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: it only
# refreshes the package lists and installs when something is missing.
# "install-deps.sh bench" also installs what only the benchmarks use,
# "install-deps.sh tidy" what only make tidy uses.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++ make ccache lld
  libexpected-dev
  libsodium-dev libargon2-dev librust-blake3-dev argon2
  libsqlite3-dev sqlite3
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev
  nlohmann-json3-dev
  libicu-dev
  libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  nginx openssl
  libsecret-1-dev gnome-keyring dbus
  libqrcodegencpp-dev
  libbrotli-dev
  chromium fonts-dejavu-core
  libfuse3-dev fuse3 attr
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth webkit2gtk-driver fonts-dejavu-core curl
)

# restic and syncthing: the peers the sync benchmark compares against;
# rclone: the one the files-on-demand benchmark compares against.
bench_packages=(restic syncthing rclone)
# clang-tidy and its driver script, for make tidy.
tidy_packages=(clang-tidy)
if [ "${1:-}" = bench ]; then
  packages+=("${bench_packages[@]}")
elif [ "${1:-}" = tidy ]; then
  packages+=("${tidy_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

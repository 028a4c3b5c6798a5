#!/usr/bin/env bash
# setup.sh: installs the Debian packages the build and the tests need, and does nothing
# when they are all present. Safe to run again and again.
set -euo pipefail

# clang-16 with libc++-16 is the toolchain family macOS builds with (test.sh's libcxx
# stage; googletest's sources, since Debian's libgtest is built for libstdc++), and
# clang-format-16 the one formatter scripts/format.sh runs.
packages=(
  cmake ninja-build g++ clang pkg-config libclang-rt-14-dev
  clang-16 libc++-16-dev libc++abi-16-dev googletest clang-format-16
  libasio-dev nlohmann-json3-dev libgnutls28-dev gnutls-bin libfmt-dev libfast-float-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libmimalloc-dev
  ca-certificates libgtest-dev libgmock-dev
  ngtcp2-server ngtcp2-client caddy curl
  nodejs util-linux procps iproute2 linux-perf
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node's own headers: some nodejs packages ship them, Debian's own puts them in libnode-dev.
if [ ! -f /usr/include/node/node_api.h ]; then
  echo "setup: installing libnode-dev for Node's headers" >&2
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends libnode-dev >/dev/null
fi

#!/usr/bin/env bash
# Installs what building and testing need: Debian's -dev packages and a
# Python virtual environment in .venv with the test requirements.
# Safe to run again: it installs only what is missing and says little.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential pkg-config git
  libssl-dev libbrotli-dev libcurl4-openssl-dev libutf8proc-dev nlohmann-json3-dev
  libgtest-dev clang lld zlib1g-dev ccache
  python3-dev python3-venv
)
# libFuzzer and the sanitizer runtimes come with clang's runtime package.
if apt-cache show libclang-rt-dev >/dev/null 2>&1; then packages+=(libclang-rt-dev); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip >/dev/null
.venv/bin/python -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=1.0" "cmake>=3.26" ninja build pytest cryptography cbor2 asn1crypto mypy "dask[distributed]"

#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages (when any is
# missing) and the project's virtual environment with its pinned Python tools.
# Safe to run again; does nothing that is already done.
#   setup.sh          what the build and the tests need
#   setup.sh --fuzz   also clang and its sanitizer and libFuzzer run time
#   setup.sh --nginx  the same (nginx, the reverse proxy of the proxy example's
#                     test and the road benchmark's baseline, is always installed)
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libnghttp2-dev libcurl4-openssl-dev libidn2-dev libre2-dev libsqlite3-dev libssl-dev
  libavformat-dev libpng-dev libjpeg62-turbo-dev libgif-dev libwebp-dev
  libgtest-dev libbenchmark-dev
  nghttp2-client wrk curl nginx openssl ffmpeg
)
for flag in "$@"; do
  case "$flag" in
    --fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;
    --nginx) ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The package starts a system-wide server on port 80 where services may
  # start; the tests and the benchmark run their own on 127.0.0.1 under a
  # temporary prefix, so that one is stopped and kept from starting again.
  if [[ " ${missing[*]} " == *" nginx "* ]]; then
    if [ -d /run/systemd/system ]; then
      $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true
    else
      command -v service >/dev/null && { $SUDO service nginx stop >/dev/null 2>&1 || true; }
      command -v update-rc.d >/dev/null && { $SUDO update-rc.d nginx disable >/dev/null 2>&1 || true; }
    fi
  fi
fi

PYTHON="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
stamp=.venv/.requirements.sha256
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  echo "$want" > "$stamp"
fi

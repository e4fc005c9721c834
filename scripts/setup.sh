#!/usr/bin/env bash
# Installs everything the build and the tests need. Idempotent: quick when all is in place.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

debs=(
  build-essential cmake ninja-build ccache mold pkg-config git ca-certificates
  libsqlite3-dev sqlite3
  libboost1.81-dev
  nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
  libpcre2-dev libicu-dev libhowardhinnant-date-dev tzdata libical-dev libssh-dev libssl-dev
  libargon2-dev libcurl4-openssl-dev zlib1g-dev libzip-dev libpng-dev libjpeg62-turbo-dev
  libwebp-dev libkissfft-dev libmp3lame-dev libonig-dev ffmpeg fonts-dejavu-core
  libtesseract-dev tesseract-ocr-eng
  xvfb x11-utils dbus-x11 libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-xfixes0-dev
  libxcb-ewmh-dev libxcb-icccm4-dev libxcb-image0-dev libxcb-util-dev
  libpulse-dev pulseaudio pulseaudio-utils
  libatspi2.0-dev at-spi2-core dbus-daemon zenity xdotool libsystemd-dev
  libxcb-record0-dev xclip
  libsecret-tools gnome-keyring argon2 python3-cryptography
  libgtest-dev libgmock-dev libbenchmark-dev wrk
  pciutils
  clang-16 libclang-rt-16-dev clang-format-16 clang-tidy-16
  nodejs
  python3-yaml python3-aiosmtpd
  espeak-ng sox python3-onnx python3-numpy
  libopenblas-pthread-dev libjansson-dev
  openbox wmctrl xauth
)

missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$here/scripts/fetch-npm-deps.sh"
# The coding agent of pipes and its script runtime, pinned by their committed lock.
"$here/vistrel-core/agents/pi-install/install.sh"
# The API document's outside validator (and a Node it runs on, when the system's is too old).
"$here/scripts/openapi-check/install.sh"
# The reference MCP server of the MCP client suites.
"$here/scripts/mcp-server-everything/install.sh"

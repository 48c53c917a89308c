#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the station needs.
# Idempotent: packages already present are left alone, and apt is not touched at all when
# nothing is missing. Works as root or through sudo.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config clang-format
  # store, logging, JSON
  libsqlite3-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libssl-dev
  # page images, codes and OCR
  libvips-dev libzxing-dev libtesseract-dev tesseract-ocr tesseract-ocr-eng zlib1g-dev
  # the loopback bridge and the desktop window
  libcpp-httplib-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  # uploads and the API key in the Secret Service
  libcurl4-openssl-dev libsecret-1-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev sqlite3
  desktop-file-utils
  # independent tools that make and check test images
  zint imagemagick libjpeg-turbo-progs fonts-dejavu-core
  # independent readers of what the station writes
  qpdf poppler-utils openssl python3-cryptography img2pdf libvips-tools
  # a real browser for the page, and a display server for the window
  chromium xvfb xauth
  # a real Secret Service on a private session bus
  gnome-keyring dbus libsecret-tools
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

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo_cmd=(sudo)
  else
    echo "install-deps: missing packages (${missing[*]}) and not root; install them or run with sudo" >&2
    exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

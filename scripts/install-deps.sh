#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the station needs, and the
# npm packages of the page tests (tests/ui). Idempotent: packages already present are left
# alone, apt is not touched at all when nothing is missing, and npm only runs when
# tests/ui/node_modules is missing or older than its lock file. Works as root or through sudo.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  # build
  build-essential cmake pkg-config clang-format ccache
  # the clang build of the fuzz targets (libFuzzer, sanitizers, OpenMP for clang)
  clang libclang-rt-14-dev libomp-dev
  # store, logging, JSON
  libsqlite3-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libssl-dev
  # candidate lists (CSV reading)
  libcsv-dev
  # page images (BMP through gdk-pixbuf's loader), codes and OCR
  libvips-dev libturbojpeg0-dev libgdk-pixbuf-2.0-dev libzxing-dev libtesseract-dev tesseract-ocr tesseract-ocr-eng zlib1g-dev
  # the loopback bridge and the desktop window
  libcpp-httplib-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  # uploads and the API key in the Secret Service
  libcurl4-openssl-dev libsecret-1-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev sqlite3
  # llvm-symbolizer, so that sanitizer reports name functions, files and lines
  llvm
  desktop-file-utils
  # independent tools that make and check test images
  zint imagemagick libjpeg-turbo-progs fonts-dejavu-core fonts-liberation2 fonts-freefont-ttf
  # independent readers of what the station writes
  qpdf poppler-utils openssl python3-cryptography img2pdf libvips-tools
  # a real browser for the page, and a display server for the window
  chromium xvfb xauth
  # a real Secret Service on a private session bus
  gnome-keyring dbus libsecret-tools
)

# Node.js and npm for the page tests: the machine's own when it has one, else Debian's.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The page tests' npm packages, exactly as tests/ui/package-lock.json pins them.
install_ui_packages() {
  local ui="$root/tests/ui"
  if [ -f "$ui/node_modules/.package-lock.json" ] &&
    ! [ "$ui/package-lock.json" -nt "$ui/node_modules/.package-lock.json" ]; then
    return 0
  fi
  echo "install-deps: installing the npm packages of tests/ui"
  (cd "$ui" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
}

if [ ${#missing[@]} -eq 0 ]; then
  install_ui_packages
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

install_ui_packages

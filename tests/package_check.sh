#!/usr/bin/env bash
# Makes the Debian package from a finished build (cpack, into a scratch folder: the build
# folder only gets read) and checks what a Debian machine gets from it: the control fields,
# Depends as dpkg-shlibdeps worked it out from the linked libraries, the four files at their
# places under /usr with their modes, and the packaged (stripped) programs working: the
# station's version, the station reading a Code 128 cover and a blank page, qvenc making a key
# pair. When apt-get can run, it also resolves the package's Depends on this machine.
# Usage: package_check.sh BUILD_DIR VERSION [CPACK]
set -euo pipefail

build=${1:?usage: package_check.sh BUILD_DIR VERSION [CPACK]}
version=${2:?usage: package_check.sh BUILD_DIR VERSION [CPACK]}
cpack=${3:-cpack}
app_id=in.quorvane.vision

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 143' TERM INT  # a ctest timeout still cleans up

fail() {
  echo "package_check: $*" >&2
  exit 1
}
# Any other command that fails ends the check with its line, never silently.
trap 'echo "package_check: line $LINENO failed: $BASH_COMMAND" >&2' ERR

[ -f "$build/CPackConfig.cmake" ] || fail "$build has no CPackConfig.cmake (configure it first)"

# -B puts the package and cpack's _CPack_Packages staging in the scratch folder, so nothing
# is written next to what other tests are using in the build folder. With the build's own
# generator (Makefiles) cpack would first make its "preinstall" target, which builds all of
# the build folder: a finished build is this test's starting point, and a rebuild now would
# relink programs that other tests are running. Ninja has no such step, so naming it here
# makes cpack only install from the build (cmake_install.cmake is the same for both).
if ! (cd "$tmp" && "$cpack" --config "$build/CPackConfig.cmake" -B "$tmp/out" \
        -D CPACK_CMAKE_GENERATOR=Ninja) >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  fail "cpack failed"
fi
arch=$(dpkg --print-architecture)
deb=$tmp/out/quorvane-vision_${version}_${arch}.deb
[ -f "$deb" ] || fail "cpack made no $(basename "$deb"): $(ls "$tmp/out")"

# ---- control fields
dpkg-deb --info "$deb" >"$tmp/info" 2>&1 || fail "dpkg-deb cannot read the package: $(cat "$tmp/info")"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = quorvane-vision ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', not $arch"

# Depends as a list of package names (alternatives and version bounds left out, and the t64
# suffix that later releases give the same libraries).
depends=$(field Depends | sed 's/[,|]/\n/g' | sed 's/([^)]*)//; s/[[:space:]]//g; s/t64$//; /^$/d')
[ -n "$depends" ] || fail "the package has no Depends: $(cat "$tmp/info")"
# Libraries the programs link themselves, each from its own corner of the station
# (libgdk-pixbuf-2.0-0 also holds the loader BMP pages are decoded by).
for library in libc6 libvips42 libtesseract5 libzxing2 libgdk-pixbuf-2.0-0 libwebkit2gtk-4.1-0 \
               libsecret-1-0 libssl3 libsqlite3-0 libcsv3; do
  grep -qxF "$library" <<<"$depends" || fail "Depends does not name $library: $(field Depends)"
done
# dpkg-shlibdeps writes the lowest version each library must have; a list written by hand
# would not carry libc6's.
field Depends | grep -qE '(^|, )libc6 \(>= [0-9]' ||
  fail "Depends gives no version for libc6, so dpkg-shlibdeps did not fill it: $(field Depends)"
recommends=$(field Recommends | tr ',' '\n' | sed 's/[[:space:]]//g')
for package in tesseract-ocr-eng gnome-keyring; do
  grep -qx "$package" <<<"$recommends" ||
    fail "Recommends does not name $package: '$(field Recommends)'"
done

# ---- contents: "MODE OWNER SIZE DATE TIME ./PATH"
dpkg-deb --contents "$deb" >"$tmp/contents"
mode_of() { awk -v p="./usr/$1" '$6 == p { print $1 " " $2 }' "$tmp/contents"; }
for program in quorvane-vision qvenc; do
  [ "$(mode_of "bin/$program")" = "-rwxr-xr-x root/root" ] ||
    fail "usr/bin/$program is '$(mode_of "bin/$program")', not an executable owned by root: $(cat "$tmp/contents")"
done
for file in share/applications/$app_id.desktop share/icons/hicolor/256x256/apps/$app_id.png; do
  [ "$(mode_of "$file")" = "-rw-r--r-- root/root" ] ||
    fail "usr/$file is '$(mode_of "$file")', not a readable file owned by root: $(cat "$tmp/contents")"
done
outside=$(awk '$6 !~ /^\.\/usr\// { print $6 }' "$tmp/contents")
[ -z "$outside" ] || fail "the package puts files outside /usr: $outside"

# ---- the unpacked programs, on the machine's own libraries
root=$tmp/root
dpkg-deb -x "$deb" "$root"
export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/.local/share XDG_CONFIG_HOME=$tmp/home/.config \
  XDG_CACHE_HOME=$tmp/home/.cache
mkdir -p "$HOME"

printed=$("$root/usr/bin/quorvane-vision" --version) ||
  fail "the packaged station failed on --version"
grep -qF "$version" <<<"$printed" || fail "--version printed '$printed', not version $version"

# An A4 page at 150 dpi with a Code 128 cover code (zint), and a blank one (ImageMagick).
code=QV-PKG-2041
zint -b 20 --scale=2 --height=40 -d "$code" -o "$tmp/code128.png" >/dev/null
convert -size 1240x1754 xc:white "$tmp/code128.png" -geometry +200+200 -composite \
  -fill black -draw 'rectangle 150,700 1090,703' "$tmp/cover.png"
convert -size 1240x1754 xc:white "$tmp/blank.png"
"$root/usr/bin/quorvane-vision" --analyze "$tmp/cover.png" "$tmp/blank.png" >"$tmp/analyze.json" \
  2>"$tmp/analyze.err" || fail "the packaged station failed on --analyze: $(cat "$tmp/analyze.err")"
python3 - "$tmp/analyze.json" "$code" <<'PY' || fail "--analyze printed: $(cat "$tmp/analyze.json")"
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 2, "one JSON line per page"
cover, blank = (json.loads(line) for line in lines)
assert cover["detectedBarcode"] == sys.argv[2], "the cover's code"
assert cover["isBlank"] is False, "the cover is not blank"
assert blank["isBlank"] is True, "the blank page"
assert blank["detectedBarcode"] is None, "no code on the blank page"
PY

# qvenc has no --version; a key pair exercises it (and OpenSSL) instead: the profile's public
# key must be the private key's.
"$root/usr/bin/qvenc" keygen --key-id package-check --out "$tmp/keys" >"$tmp/keygen.log" 2>&1 ||
  fail "the packaged qvenc failed on keygen: $(cat "$tmp/keygen.log")"
openssl pkey -in "$tmp/keys/package-check.private.pem" -pubout -out "$tmp/public.pem" 2>"$tmp/openssl.err" ||
  fail "openssl cannot read the private key qvenc made: $(cat "$tmp/openssl.err")"
python3 - "$tmp/keys/package-check.qvkey" "$tmp/public.pem" <<'PY' || fail "the profile qvenc made does not carry its key pair's public key: $(cat "$tmp/keys/package-check.qvkey")"
import json, sys
profile = json.load(open(sys.argv[1]))
assert profile["keyId"] == "package-check"
assert profile["publicKeyPem"].strip() == open(sys.argv[2]).read().strip()
PY

# ---- Depends resolved by apt on this machine (a simulation: nothing is installed)
if command -v apt-get >/dev/null 2>&1; then
  if apt-get install --simulate --no-install-recommends "$deb" >"$tmp/apt.log" 2>&1; then
    grep -qE '^Inst quorvane-vision |quorvane-vision is already the newest version' "$tmp/apt.log" ||
      fail "apt-get would not install the package: $(cat "$tmp/apt.log")"
  elif grep -qiE 'permission denied|are you root|could not open lock' "$tmp/apt.log"; then
    echo "package_check: apt-get cannot run here ($(grep -m1 -iE 'permission denied|are you root|could not open lock' "$tmp/apt.log")); Depends not resolved"
  else
    fail "apt-get cannot resolve the package's Depends: $(cat "$tmp/apt.log")"
  fi
else
  echo "package_check: no apt-get here; Depends not resolved"
fi

echo "package_check: $(basename "$deb"): control fields, Depends, contents and the packaged programs are right"

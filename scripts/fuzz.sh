#!/usr/bin/env bash
# Fuzzes the station's input handling with libFuzzer, AddressSanitizer and UBSan: page images
# through the page analysis, .qvkey texts, every command's JSON arguments, the organisation
# server's replies, and bridge requests (tests/fuzz/fuzz_*.cpp).
#
#   scripts/fuzz.sh                        short run: each target stops after QV_FUZZ_RUNS
#                                          executions (2000) or QV_FUZZ_TIME seconds (20)
#   QV_FUZZ_RUNS=10000 QV_FUZZ_TIME=0 scripts/fuzz.sh
#                                          soak: 10 000 executions per target, no time limit
#   QV_FUZZ_TARGETS="fuzz_qvkey" ...       only these targets
#
# Builds the targets in build-asan (clang, QV_SANITIZE, QV_FUZZ: the build scripts/sanitize.sh
# makes and configures), makes the seed corpora there (real images by zint and ImageMagick,
# RSA keys by openssl), and runs each target on its seeds plus the corpus it grew before
# (build-asan/fuzz-corpus), plus the inputs kept in tests/fuzz/regressions/TARGET (each once
# found a fault; a file there is never changed by a run). Prints each target's executions.
# Fails when a target fails or leaves a crash, leak, timeout or out-of-memory file (they are
# kept in build-asan/fuzz-artifacts; rerun one with build-asan/fuzz/TARGET FILE).
# QV_ASAN_DIR names another build folder than build-asan (as for scripts/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/${QV_ASAN_DIR:-build-asan}
runs=${QV_FUZZ_RUNS:-2000}
seconds=${QV_FUZZ_TIME:-20}
targets=${QV_FUZZ_TARGETS:-fuzz_page_image fuzz_qvkey fuzz_command_args fuzz_sync_replies fuzz_bridge_request fuzz_candidate_list}
# Reports name functions, files and lines through llvm-symbolizer (Debian's llvm package).
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]] && symbolizer=$(command -v llvm-symbolizer); then
  export ASAN_SYMBOLIZER_PATH=$symbolizer
fi

if [[ ! -f $build/CMakeCache.txt ]]; then
  QV_SANITIZERS=address QV_CONFIGURE_ONLY=1 scripts/sanitize.sh
fi
mkdir -p "$build/fuzz-logs"
# shellcheck disable=SC2086
if ! nice cmake --build "$build" -j2 --target $targets >"$build/fuzz-logs/build.log" 2>&1; then
  tail -40 "$build/fuzz-logs/build.log" >&2
  exit 1
fi

seeds=$build/fuzz-seeds
artifacts=$build/fuzz-artifacts
mkdir -p "$seeds" "$artifacts"

# A seed: the selector byte (as a number) followed by the content of a file or of stdin.
seed() { # DIR NAME SELECTOR [FILE]
  mkdir -p "$1"
  { printf "\\x$(printf %02x "$3")"; cat "${4:-/dev/stdin}"; } >"$1/$2"
}

make_image_seeds() {
  local dir=$seeds/fuzz_page_image work=$build/fuzz-seeds/images
  [[ -f $dir/.done ]] && return 0
  rm -rf "$dir" "$work"
  mkdir -p "$dir" "$work"
  # A small cover page with a Code 128 barcode, and one with a QR code, as a camera's JPEG.
  zint -b 20 --scale=1 --height=30 -d 'QV-1234567' -o "$work/code128.png"
  zint -b 58 --scale=2 -d 'QV-ROLL-77' -o "$work/qr.png"
  convert -size 320x240 xc:white "$work/code128.png" -geometry +20+20 -composite \
    -fill black -draw 'rectangle 20,150 300,152' "$work/cover.png"
  convert -size 200x200 xc:white "$work/qr.png" -geometry +30+30 -composite "$work/qr_page.png"
  convert -size 64x48 xc:white "$work/blank.png"
  # Every format the decoder knows by content, each under another page name.
  local i=0 base fmt
  for base in cover qr_page blank; do
    for fmt in jpg png tif bmp webp gif pgm; do
      convert "$work/$base.png" "$work/$base.$fmt" 2>/dev/null || continue
      seed "$dir" "$base-$fmt" $((i % 8)) "$work/$base.$fmt"
      i=$((i + 1))
    done
  done
  # The kinds of BMP gdk-pixbuf reads for the station: palettes (RLE8, 4 and 1 bit), OS/2,
  # and bit fields.
  convert "$work/cover.png" -colors 200 -type Palette "BMP3:$work/rle8.bmp" &&
    seed "$dir" rle8-bmp 5 "$work/rle8.bmp"
  convert "$work/cover.png" -colors 12 -type Palette "BMP3:$work/palette4.bmp" &&
    seed "$dir" palette4-bmp 5 "$work/palette4.bmp"
  convert "$work/cover.png" -monochrome "BMP3:$work/mono.bmp" && seed "$dir" mono-bmp 5 "$work/mono.bmp"
  convert "$work/cover.png" "BMP2:$work/os2.bmp" && seed "$dir" os2-bmp 5 "$work/os2.bmp"
  convert "$work/cover.png" -define bmp:subtype=RGB565 "BMP:$work/rgb565.bmp" &&
    seed "$dir" rgb565-bmp 5 "$work/rgb565.bmp"
  convert "$work/cover.png" -colorspace CMYK "$work/cmyk.jpg" && seed "$dir" cmyk-jpg 0 "$work/cmyk.jpg"
  convert "$work/cover.png" -depth 16 "$work/deep.png" && seed "$dir" deep-png 2 "$work/deep.png"
  convert "$work/cover.png" -alpha on -channel A -evaluate set 50% "$work/alpha.png" &&
    seed "$dir" alpha-png 3 "$work/alpha.png"
  convert "$work/cover.png" -define tiff:tile-geometry=64x64 "$work/tiled.tif" &&
    seed "$dir" tiled-tif 4 "$work/tiled.tif"
  convert "$work/cover.png" -interlace JPEG "$work/progressive.jpg" &&
    seed "$dir" progressive-jpg 1 "$work/progressive.jpg"
  # Cut off halfway, and with the middle overwritten.
  head -c 2000 "$work/cover.jpg" | seed "$dir" truncated-jpg 0
  head -c 600 "$work/cover.png" | seed "$dir" truncated-png 2
  { head -c 400 "$work/cover.tif"; head -c 300 /dev/zero; tail -c +701 "$work/cover.tif"; } |
    seed "$dir" zeroed-tif 3
  # Headers declaring huge images: 60000 x 60000 (over the limit), 14000 x 14000 (just under
  # it, and no pixels), a TIFF of 100000 x 100000, and a JPEG claiming 65000 x 65000.
  python3 - "$dir" <<'PY'
import struct, sys, zlib, os
out = sys.argv[1]
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
def png(w, h):
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + chunk(b"IEND", b""))
def tiff(w, h):
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 1, 8), (259, 3, 1, 1),
               (262, 3, 1, 1), (273, 4, 1, 8), (277, 3, 1, 1), (278, 4, 1, h),
               (279, 4, 1, min(w * h, 2**32 - 1))]
    ifd = struct.pack("<H", len(entries)) + b"".join(
        struct.pack("<HHII", t, k, n, v) for t, k, n, v in entries) + struct.pack("<I", 0)
    return b"II*\x00" + struct.pack("<I", 8) + ifd
def bmp(w, h):
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, 0, 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 54 + 16, 0, 0, 54) + info + b"\x00" * 16
def jpeg(w, h):
    sof = struct.pack(">BHHB", 8, h, w, 1) + b"\x01\x11\x00"
    dqt = b"\x00" + bytes(range(1, 65))
    return (b"\xff\xd8" + b"\xff\xdb" + struct.pack(">H", len(dqt) + 2) + dqt +
            b"\xff\xc0" + struct.pack(">H", len(sof) + 2) + sof + b"\xff\xd9")
for name, sel, data in [("huge-png", 2, png(60000, 60000)), ("near-limit-png", 5, png(14000, 14000)),
                        ("wide-png", 6, png(2**31 - 1, 1)), ("huge-tif", 3, tiff(100000, 100000)),
                        ("near-limit-tif", 4, tiff(14000, 14000)), ("huge-jpg", 0, jpeg(65000, 65000)),
                        ("near-limit-jpg", 1, jpeg(14000, 14000)), ("huge-bmp", 5, bmp(60000, 60000)),
                        ("near-limit-bmp", 5, bmp(14000, -14000))]:
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([sel]) + data)
PY
  # Text and other non-images under page names.
  echo 'not an image' | seed "$dir" text-jpg 0
  printf '%%PDF-1.4\n%%%%EOF\n' | seed "$dir" pdf-png 2
  printf '<svg xmlns="http://www.w3.org/2000/svg" width="20000" height="20000"/>' |
    seed "$dir" svg-tif 3
  : | seed "$dir" empty-bmp 5
  touch "$dir/.done"
}

make_qvkey_seeds() {
  local dir=$seeds/fuzz_qvkey work=$build/fuzz-seeds/keys
  [[ -f $dir/.done ]] && return 0
  rm -rf "$dir" "$work"
  mkdir -p "$dir" "$work"
  openssl genrsa -out "$work/rsa2048.pem" 2048 2>/dev/null
  openssl genrsa -out "$work/rsa1024.pem" 1024 2>/dev/null
  openssl ecparam -name prime256v1 -genkey -noout -out "$work/ec.pem" 2>/dev/null
  openssl pkey -in "$work/rsa2048.pem" -pubout -out "$work/spki.pem"
  openssl rsa -in "$work/rsa2048.pem" -RSAPublicKey_out -out "$work/pkcs1.pem" 2>/dev/null
  openssl pkey -in "$work/rsa1024.pem" -pubout -out "$work/short.pem"
  openssl pkey -in "$work/ec.pem" -pubout -out "$work/ecpub.pem"
  python3 - "$work" "$dir" <<'PY'
import json, sys, os
work, out = sys.argv[1:]
def pem(name):
    return open(os.path.join(work, name)).read()
cases = {
    "spki": {"keyId": "org-key-1", "label": "Northern Board", "publicKeyPem": pem("spki.pem")},
    "pkcs1": {"keyId": " k2 ", "publicKeyPem": pem("pkcs1.pem"), "source": "board"},
    "short": {"keyId": "k3", "publicKeyPem": pem("short.pem")},
    "ec": {"keyId": "k4", "publicKeyPem": pem("ecpub.pem")},
    "private": {"keyId": "k5", "publicKeyPem": pem("rsa2048.pem")},
    "no-key": {"keyId": "k6"},
    "number": {"keyId": 7, "publicKeyPem": pem("spki.pem")},
}
for name, value in cases.items():
    with open(os.path.join(out, name), "w") as f:
        json.dump(value, f)
with open(os.path.join(out, "array"), "w") as f:
    f.write("[]")
PY
  touch "$dir/.done"
}

make_command_seeds() {
  local dir=$seeds/fuzz_command_args
  [[ -f $dir/.done ]] && return 0
  rm -rf "$dir"
  mkdir -p "$dir"
  # Selector bytes follow the command table of tests/fuzz/fuzz_command_args.cpp.
  local batch='{"args":{"name":"Batch A","watchDir":"w","outputDir":"o","questionPaperId":"qp-1","scanningCenterId":"sc-1","scanMode":"single","namingMode":"sequence","sequencePrefix":"BK-","sequenceNext":7,"mainPages":2,"supplementaryPages":1,"jpegDpi":150,"jpegQuality":70,"outputFormat":"pdf"}}'
  echo '{}' | seed "$dir" snapshot 0
  echo '{"batchId":"b-1"}' | seed "$dir" booklets 2
  echo "$batch" | seed "$dir" start 3
  echo "${batch/\"pdf\"/\"qvenc\",\"encryptionKeyId\":\"k1\"}" | seed "$dir" start-encrypted 3
  echo "${batch/\"jpegQuality\":70/\"jpegQuality\":300}" | seed "$dir" start-quality 3
  echo '{"count":4294967295}' | seed "$dir" supplementary 5
  echo '{"roll":"2301"}' | seed "$dir" roll 6
  echo '{"identifier":"QV-1","idType":"barcode"}' | seed "$dir" identifier 7
  echo '{"action":"keep"}' | seed "$dir" drift 10
  echo '{"filePath":"x.qvkey","keyId":"k","publicKeyPem":"-----BEGIN PUBLIC KEY-----"}' |
    seed "$dir" import 11
  echo '{"batchId":"b-1","filePath":"hall.csv"}' | seed "$dir" candidates 12
  echo '{"batchId":"b-1"}' | seed "$dir" roll-call 13
  echo "${batch/\"pdf\"/\"pdf\",\"candidateListPath\":\"hall.csv\"}" | seed "$dir" start-list 3
  echo '{"keyId":"k1"}' | seed "$dir" remove 15
  echo '{"apiBaseUrl":"http://127.0.0.1:9","apiKey":"k"}' | seed "$dir" pair 17
  echo '{"title":"Key","extension":"qvkey"}' | seed "$dir" pick 22
  echo '[1,2,{"a":null}]' | seed "$dir" array 1
  touch "$dir/.done"
}

make_sync_seeds() {
  local dir=$seeds/fuzz_sync_replies
  [[ -f $dir/.done ]] && return 0
  rm -rf "$dir"
  mkdir -p "$dir"
  cat <<'JSON' | seed "$dir" bootstrap 0
{"ok":true,"org":{"orgId":"org-1","name":"Northern Board","isBoard":true,"studentNameSource":"roster"},
 "boundScanningCenterId":"c-2","scanningCenters":[{"id":"c-2","name":"Zeta Hall","code":"ZH"}],
 "questionPapers":[{"id":"p-1","title":"Physics","subjectCode":"PHY","subjectName":"Physics",
 "className":"12","paperSet":"A"}],"maxPdfBytes":52428800,"maxBatchSize":25}
JSON
  echo '{"ok":true,"org":{"name":"A","name":"B"}}' | seed "$dir" bootstrap-repeat 0
  echo '{"results":[{"status":"UPLOAD","sheetId":"s-1","signedUploadUrl":"http://127.0.0.1:9/u"}]}' |
    seed "$dir" prepare 1
  echo '{"results":[{"status":"SKIPPED","sheetId":null,"reason":"same hash"}],"extra":1}' |
    seed "$dir" prepare-skipped 1
  printf 'bad \xff\xfe bytes \xe2\x82' | seed "$dir" body 2
  touch "$dir/.done"
}

make_candidate_seeds() {
  local dir=$seeds/fuzz_candidate_list
  [[ -f $dir/.done ]] && return 0
  rm -rf "$dir"
  mkdir -p "$dir"
  printf 'Roll No,Name\n21BCE1001,Asha Rao\n21BCE1002,"Singh, Ravi"\n' >"$dir/comma"
  printf '\xef\xbb\xbfEnrollment No;Student Name\r\n2023EE-001;Meera\r\n' >"$dir/semicolon-bom"
  printf 'Sl\tReg. No\tCandidate Name\n1\t22MEC0311\t\xe0\xa4\xb0\xe0\xa4\xbe\xe0\xa4\xb9\xe0\xa5\x81\xe0\xa4\xb2\n' >"$dir/tab"
  printf '21BCE1001\n21BCE1002\n"21BCE1003"\n' >"$dir/no-header"
  printf 'Roll No\n"21BCE\n1001\n' >"$dir/open-quote"
  touch "$dir/.done"
}

make_bridge_seeds() {
  local dir=$seeds/fuzz_bridge_request
  [[ -f $dir/.done ]] && return 0
  rm -rf "$dir"
  mkdir -p "$dir"
  local token=0123456789abcdef0123456789abcdef
  printf 'GET /\r\nHost: 127.0.0.1:48123\r\n\r\n' >"$dir/index"
  printf 'GET /app.js\r\nHost: localhost:48123\r\nOrigin: http://127.0.0.1:48123\r\n\r\n' >"$dir/asset"
  printf 'GET /api/events?token=%s\r\nHost: 127.0.0.1:48123\r\n\r\n' "$token" >"$dir/events"
  printf 'POST /api/invoke/list_batches\r\nHost: 127.0.0.1:48123\r\nAuthorization: Bearer %s\r\nContent-Length: 2\r\n\r\n{}' \
    "$token" >"$dir/invoke"
  printf 'POST /api/invoke/x\r\nHost: evil.example:48123\r\nOrigin: https://evil.example\r\nTransfer-Encoding: chunked\r\n\r\n' >"$dir/foreign"
  printf 'GET /../../etc/passwd\r\nHost: 127.0.0.1:48123\r\nContent-Length: 99999999999999999999999\r\n\r\n' >"$dir/traversal"
  touch "$dir/.done"
}

make_image_seeds
make_qvkey_seeds
make_command_seeds
make_sync_seeds
make_bridge_seeds
make_candidate_seeds

# Run each target; libFuzzer's own limits: 60 s per input, 2 GiB of memory.
declare -A executed
failed=()
for target in $targets; do
  corpus=$build/fuzz-corpus/$target
  log=$build/fuzz-logs/$target.log
  mkdir -p "$corpus" "$(dirname "$log")"
  limits=(-runs="$runs")
  if [[ $seconds != 0 ]]; then
    limits+=(-max_total_time="$seconds")
    echo "== $target: up to $runs executions or $seconds s"
  else
    echo "== $target: $runs executions"
  fi
  status=0
  kept=()
  [[ -d $root/tests/fuzz/regressions/$target ]] && kept=("$root/tests/fuzz/regressions/$target")
  (cd "$build" && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    nice "fuzz/$target" "${limits[@]}" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" "$corpus" "$seeds/$target" "${kept[@]}") >"$log" 2>&1 ||
    status=$?
  executed[$target]=$(awk '/stat::number_of_executed_units:/ {print $2}' "$log" | tail -1)
  grep -E '^(stat::|#[0-9]+ +DONE)' "$log" | sed 's/^/   /' || true
  if [[ $status -ne 0 ]] || compgen -G "$artifacts/$target-*" >/dev/null; then
    echo "!! $target failed (exit $status); see $log" >&2
    tail -40 "$log" >&2
    failed+=("$target")
  fi
done

echo "== executions per target"
for target in $targets; do
  printf '   %-22s %s\n' "$target" "${executed[$target]:-none}"
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: failing targets: ${failed[*]}; inputs in $artifacts" >&2
  exit 1
fi
echo "fuzz: no crash, leak, timeout or out-of-memory input"

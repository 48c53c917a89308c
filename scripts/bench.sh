#!/usr/bin/env bash
# Benchmarks: generates 12 MP page photographs (lightly written, and written edge to edge in a
# portrait frame and as an A4 scan) and prints, per kind of page, the median and
# 95th percentile of each analysis step next to djpeg decoding the same file, on all cores
# and on one core; then the booklet PDF, the store and snapshot benchmarks, and the whole
# station from watch folder to event stream, the operator page's redraw per snapshot, and the
# page path of the station binary run headless (bursts per naming mode, latency at a page a
# second, closing a 32-page booklet against the djpeg floor, peak memory).
# RUNS=N sets the repetitions; BURST_RUNS=N those of each burst of the page path (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs" --target analysis_timing pdf_timing store_bench station_timing \
  roster_bench page_path

pages=build/bench-pages
bash tests/fixtures/make_pages.sh "$pages" >/dev/null
# Answer pages as dense as real ones, photographed in a portrait frame and scanned as A4 at
# 300 dpi (the generator's dense_*.jpg, written edge to edge; the same set in each size).
portrait=build/bench-pages-3000x4000
scan=build/bench-pages-2480x3508
bash tests/fixtures/make_pages.sh "$portrait" --size 3000x4000 >/dev/null 2>&1
bash tests/fixtures/make_pages.sh "$scan" --size 2480x3508 >/dev/null 2>&1
runs=${RUNS:-15}

# "interior" and "dense" are read as in barcode naming (no roll number); the roll_ kinds as in
# roll-number naming, where every page is read, including the inside pages that carry none.
kinds=(
  "interior=$pages/interior_ruled.jpg"
  "cover=$pages/cover_code128.jpg"
  "roll_page=$pages/roll_2024CS-117.jpg"
  "roll_inner=$pages/interior_ruled.jpg"
  "dense=$portrait/dense_lines24.jpg"
  "dense_a4=$scan/dense_lines24.jpg"
  "diagram=$portrait/dense_diagram.jpg"
  "roll_dense=$portrait/dense_lines24.jpg"
  "roll_dense_a4=$scan/dense_lines24.jpg"
  "roll_diagram=$portrait/dense_diagram.jpg"
)

echo "== page analysis, all cores ($runs runs)"
build/bench/analysis_timing "$runs" "${kinds[@]}"
echo
echo "== page analysis, one core ($runs runs)"
taskset -c 0 build/bench/analysis_timing "$runs" "${kinds[@]}"

echo
echo "== booklet PDF, 32 pages of 12 MP at 180 dpi"
pdfdir="$PWD/build/bench-pdf"
rm -rf "$pdfdir" && mkdir -p "$pdfdir/thumbs"
list=()
photos=("$pages"/cover_*.jpg "$pages"/interior_*.jpg "$pages"/roll_*.jpg "$pages"/blank_*.jpg)
for i in $(seq 0 31); do list+=("${photos[$((i % ${#photos[@]}))]}"); done
build/bench/pdf_timing 5 "$pdfdir/station" 180 78 "${list[@]}"

ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
start=$(date +%s%N)
printf '%s\n' "${list[@]}" | nl -w3 -nrz | while read -r n f; do echo "$n $f"; done |
  xargs -P2 -n2 sh -c 'vipsthumbnail "$1" --size 2104x2104 -o "'"$pdfdir"'/thumbs/$0.jpg[Q=78]"'
img2pdf --pagesize A4 -o "$pdfdir/img2pdf.pdf" "$pdfdir"/thumbs/*.jpg
echo "vipsthumbnail x2 + img2pdf: $(ms "$start") ms"

total=0
for f in "${list[@]}"; do
  s=$(date +%s%N); djpeg -outfile /dev/null "$f"; total=$((total + $(date +%s%N) - s))
done
echo "djpeg floor (sum / 2 cores): $((total / 2000000)) ms"

echo
echo "== booklet PDF, 40 pages of 16 MP: peak memory"
big=build/bench-pages/16mp
mkdir -p "$big"
for f in "${photos[@]}" "$portrait/dense_lines24.jpg"; do
  [ -f "$big/$(basename "$f")" ] || convert "$f" -resize 4618x3464! -quality 90 "$big/$(basename "$f")"
done
bigs=("$big"/*.jpg); blist=()
for i in $(seq 0 39); do blist+=("${bigs[$((i % ${#bigs[@]}))]}"); done
build/bench/pdf_timing 1 "$pdfdir/big" 180 78 "${blist[@]}"

echo
echo "== store and snapshot"
build/bench/store_bench

echo
echo "== a roll number matched against a candidate list of 10 000 (target: under 5 ms a page)"
build/bench/roster_bench

echo
echo "== the whole station: 12 MP pages dropped into the watch folder, shown on the event stream"
echo "-- at a camera's pace, one page every 2 s"
build/bench/station_timing 5 2000 "$pages/cover_code128.jpg" "$pages/interior_ruled.jpg"
echo "-- as fast as the files arrive"
build/bench/station_timing 5 0 "$pages/cover_code128.jpg" "$pages/interior_ruled.jpg"

echo
echo "== the operator page: one redraw per snapshot while a booklet grows to 40 pages"
cmake --build build -j"$jobs" --target quorvane-vision
QV_STATION_BINARY=build/quorvane-vision QV_BUILD_DIR=build node bench/page_redraw.mjs 5 "$pages/interior_ruled.jpg"

echo
echo "== the page path, from outside: the station binary headless"
echo "-- lightly written pages, 4000 x 3000"
build/bench/page_path build/quorvane-vision "$pages" "$big" "${BURST_RUNS:-3}"
echo "-- densely written pages, 3000 x 4000"
build/bench/page_path build/quorvane-vision "$portrait" "$big" "${BURST_RUNS:-3}" \
  burst,latency,commit,memory dense_lines24.jpg
echo "-- densely written pages, 2480 x 3508"
build/bench/page_path build/quorvane-vision "$scan" "$big" "${BURST_RUNS:-3}" burst \
  dense_lines24.jpg

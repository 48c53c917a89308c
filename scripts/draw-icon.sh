#!/usr/bin/env bash
# Draws the application icon, ui/quorvane-icon.png (256x256): a scanned page on the brand's
# indigo tile, caught in a viewfinder with a green scan line across it. Only shapes, no
# fonts, and no metadata or dates in the file, so running it again gives the same bytes.
# Usage: scripts/draw-icon.sh [OUTPUT] (a path from the repository root). Needs ImageMagick
# (scripts/install-deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-ui/quorvane-icon.png}
indigo='#1d3b8b'
page='#ffffff'
lines='#9fb0d8'
green='#34d399'

convert -size 256x256 xc:none \
  -fill "$indigo" -draw 'roundrectangle 8,8 247,247 44,44' \
  -fill "$page" \
  -draw 'rectangle 36,36 84,48' -draw 'rectangle 36,36 48,84' \
  -draw 'rectangle 172,36 220,48' -draw 'rectangle 208,36 220,84' \
  -draw 'rectangle 36,208 84,220' -draw 'rectangle 36,172 48,220' \
  -draw 'rectangle 172,208 220,220' -draw 'rectangle 208,172 220,220' \
  -draw 'polygon 76,60 152,60 180,88 180,196 76,196' \
  -fill "$lines" -draw 'polygon 152,60 180,88 152,88' \
  -draw 'rectangle 94,102 162,110' -draw 'rectangle 94,122 162,130' \
  -draw 'rectangle 94,164 162,172' -draw 'rectangle 94,182 140,188' \
  -fill "$green" -draw 'roundrectangle 52,139 204,153 7,7' \
  -strip -define png:exclude-chunks=date,time \
  "PNG32:$out"

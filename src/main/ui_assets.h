// The operator page's files, compiled into the program.
//
// At build time cmake/embed_ui.cmake turns every file under ui/ (hidden files aside) into a
// table of constant bytes; the bridge serves them from there, so the station needs no files
// beside its binary and the page cannot be swapped on disk. The table is immutable and safe to
// read from any thread. With no ui/ folder the table is empty.
#pragma once

#include <span>
#include <string_view>

namespace qv {

struct UiAsset {
  std::string_view path;          // relative to ui/, with '/' separators: "index.html"
  std::string_view content_type;  // the Content-Type it is served with
  std::string_view bytes;         // the file's exact contents
};

// The Content-Type for a file name, by its extension (case-insensitive);
// "application/octet-stream" for extensions the page does not use.
constexpr std::string_view content_type_for(std::string_view path) {
  constexpr struct {
    std::string_view extension;
    std::string_view type;
  } kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
  };
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) {
    return "application/octet-stream";
  }
  const std::string_view ext = path.substr(dot);
  for (const auto& t : kTypes) {
    if (t.extension.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < ext.size() && same; ++i) {
      const char c =
          ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
      same = c == t.extension[i];
    }
    if (same) return t.type;
  }
  return "application/octet-stream";
}

// Every embedded file, sorted by path.
std::span<const UiAsset> ui_assets();

// The embedded file at `path` (relative to ui/, no leading '/'), or nullptr.
const UiAsset* find_ui_asset(std::string_view path);

}  // namespace qv

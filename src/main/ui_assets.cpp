/*
 * Looks up an embedded file by binary search, which relies on the table being sorted by path in
 * byte order.
 */
#include "main/ui_assets.h"

#include <algorithm>

namespace qv {

const UiAsset* find_ui_asset(std::string_view path) {
  const auto assets = ui_assets();
  const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const UiAsset& a, std::string_view p) { return a.path < p; });
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

}  // namespace qv

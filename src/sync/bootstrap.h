// The organisation server's bootstrap reply, decoded strictly: every required member present
// with its exact JSON type, counts as non-negative integers, no member repeated anywhere in
// the reply; members the station does not know are ignored. Only what the station keeps is
// returned. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/result.h"

namespace qv::sync {

inline constexpr const char* kBootstrapPath = "/v1/scanner/bootstrap";
inline constexpr const char* kInvalidBootstrap = "invalid bootstrap JSON from Quorvane";

struct BootstrapReply {
  std::string org_name;
  bool is_board = false;
  std::vector<CachedPaper> papers;    // in reply order
  std::vector<CachedCenter> centers;  // in reply order
};

// Fails with kInvalidBootstrap; the cause names the first member found wanting.
Result<BootstrapReply> parse_bootstrap(std::string_view body);

}  // namespace qv::sync

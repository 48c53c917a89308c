// Decoding of command arguments from the JSON object of a call.
//
// Every reader names what it refuses in the words the page sees: "invalid args `KEY` for
// command `NAME`: REASON". Counts must be JSON integers within their type: a negative or
// fractional number, or a string holding digits, is refused. An optional member that is
// absent or null is nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "station/batch_control.h"
#include "core/result.h"

namespace qv {

class CommandArgs {
 public:
  // `args` must outlive the reader.
  CommandArgs(std::string_view command, const nlohmann::json& args)
      : command_(command), args_(args) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  // A signed JSON integer within 32 bits.
  Result<std::int32_t> i32(std::string_view key) const;
  // The StartBatchArgs record under `key`; its required members must be present.
  Result<StartBatchArgs> start_batch_args(std::string_view key) const;

 private:
  Error invalid(std::string_view key, const std::string& reason) const;
  Result<const nlohmann::json*> member(std::string_view key) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace qv

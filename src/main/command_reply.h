// The answer of one command call, as the command router gives it to the bridge.
//
// A command either succeeds with its JSON result, or fails with one display text whose
// status tells the bridge which HTTP status to answer with.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv {

struct CommandReply {
  enum class Status {
    kOk,           // body: the result as compact JSON text ("null" for none)
    kInvalidArgs,  // body: "invalid args `KEY` for command `NAME`: …"
    kNotFound,     // body: the refusal of a name outside the catalogue
    kFailed,       // body: the command's own error, its display text alone
  };
  Status status = Status::kOk;
  std::string body;
};

// Runs the named command with its arguments (a JSON object) and waits for the answer. Safe to
// call from any thread except the command thread itself.
using CommandInvoker =
    std::function<CommandReply(const std::string& name, const nlohmann::json& args)>;

}  // namespace qv

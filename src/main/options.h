// The station's command line and where its data directory lies.
//
// The window needs no option; --headless, --listen, --data-dir, --version and --help are
// the additions for running without one and for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace qv {

inline constexpr const char* kProductName = "Quorvane Vision";
inline constexpr const char* kVersion = "1.0.0";

struct Options {
  enum class Action { kRun, kVersion, kHelp, kAnalyze };
  Action action = Action::kRun;
  // --analyze [--roll] FILE...: analyse the files, print their page records and exit.
  std::vector<std::string> analyze_files;
  bool analyze_roll = false;
  // --candidates LIST.csv (with --analyze): roll numbers matched against that list.
  std::optional<std::string> analyze_candidates;
  std::optional<std::filesystem::path> data_dir;
  bool headless = false;
  std::optional<std::uint16_t> listen_port;  // on 127.0.0.1; none lets the system choose
};

// Parses the arguments after the program name. Accepts "--opt VALUE" and "--opt=VALUE".
// Fails with a one-line message for an unknown option, a missing value, or a --listen that
// is not 127.0.0.1:PORT.
Result<Options> parse_options(const std::vector<std::string>& args);

// Text printed by --help.
std::string usage_text();

using EnvLookup = std::function<const char*(const char*)>;

// --data-dir when given; else QuorvaneScan under $XDG_DATA_HOME (when absolute), else under
// $HOME/.local/share, else under the current directory.
std::filesystem::path resolve_data_dir(const Options& options, const EnvLookup& env);

}  // namespace qv

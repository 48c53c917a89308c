/*
 * Turns the argument list into an Options value in one pass from left to right, and picks the data
 * directory from that value and the environment. Each option is split from an inline value,
 * matched by name, then read through two small helpers that share the loop's state. The first
 * mistake ends parsing with an Error, so a caller never gets half-filled Options. Environment
 * lookups go through the function passed in.
 */
#include "main/options.h"

#include <charconv>
#include <string_view>

namespace qv {

namespace {

Result<std::uint16_t> parse_listen(const std::string& value) {
  const std::string_view host = "127.0.0.1:";
  if (value.rfind(host, 0) != 0) {
    return Error("--listen must be 127.0.0.1:PORT (the station listens on loopback only), got '" +
                 value + "'");
  }
  const std::string_view port = std::string_view(value).substr(host.size());
  unsigned parsed = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), parsed);
  // from_chars takes no sign or leading space and stops at the first non-digit, so "80a" is caught
  // by the end check. "70000" fits an unsigned and needs the range check, while a number too long
  // for one sets ec. Port 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || parsed > 65535) {
    return Error("--listen port must be a number from 0 to 65535, got '" + std::string(port) + "'");
  }
  return static_cast<std::uint16_t>(parsed);
}

}  // namespace

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    // Only the first "=" splits, so "--data-dir=/a=b" gives the value "/a=b".
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto value = [&]() -> Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return Error("option " + name + " needs a value");
      // Advances the loop's own index, so the value is not read again as an option. It is taken as
      // it stands, even when it begins with "--".
      return args[++i];
    };
    auto flag = [&](bool& target) -> Result<void> {
      if (inline_value) return Error("option " + name + " takes no value");
      target = true;
      return {};
    };

    if (name == "--data-dir") {
      auto v = value();
      if (!v) return v.error();
      if (v->empty()) return Error("option --data-dir needs a non-empty value");
      opts.data_dir = *v;
    } else if (name == "--listen") {
      auto v = value();
      if (!v) return v.error();
      auto port = parse_listen(*v);
      if (!port) return port.error();
      opts.listen_port = *port;
    } else if (name == "--headless") {
      if (auto r = flag(opts.headless); !r) return r.error();
    } else if (name == "--analyze") {
      bool unused = false;
      if (auto r = flag(unused); !r) return r.error();
      opts.action = Options::Action::kAnalyze;
      // The rest of the line belongs to --analyze: a later --headless is taken as a file name, so
      // other options must come before it. The loop leaves i at args.size(), which ends the outer
      // loop too.
      for (++i; i < args.size(); ++i) {
        if (args[i] == "--roll") {
          opts.analyze_roll = true;
        } else if (args[i] == "--candidates") {
          if (i + 1 >= args.size()) return Error("option --candidates needs a file");
          opts.analyze_roll = true;
          opts.analyze_candidates = args[++i];
        } else {
          opts.analyze_files.push_back(args[i]);
        }
      }
      if (opts.analyze_files.empty()) return Error("option --analyze needs at least one file");
    } else if (name == "--version" || name == "--help" || name == "-h") {
      bool unused = false;
      if (auto r = flag(unused); !r) return r.error();
      // Parsing goes on, so a later bad argument still fails, and the last action named wins:
      // "--version --help" gives kHelp.
      opts.action = name == "--version" ? Options::Action::kVersion : Options::Action::kHelp;
    } else {
      return Error("unknown option '" + args[i] + "' (see --help)");
    }
  }
  return opts;
}

std::string usage_text() {
  return std::string("Usage: quorvane-vision [OPTIONS]\n\n") + kProductName +
         ": a scanning station for handwritten answer booklets.\n\n"
         "Options:\n"
         "  --data-dir DIR          keep the database (DIR/scanner.db) in DIR\n"
         "  --headless              run without a window\n"
         "  --listen 127.0.0.1:PORT serve the operator page on this loopback port\n"
         "  --analyze [--roll] [--candidates LIST.csv] FILE...\n"
         "                          print what the station reads on each page image (with\n"
         "                          --roll, the roll number too; with --candidates, matched\n"
         "                          against that candidate list) and exit\n"
         "  --version               print the version and exit\n"
         "  --help                  print this help and exit\n";
}

std::filesystem::path resolve_data_dir(const Options& options, const EnvLookup& env) {
  if (options.data_dir) return *options.data_dir;
  const char* xdg = env("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is passed over: with "data" there and HOME "/home/op", the result is
  // "/home/op/.local/share/QuorvaneScan".
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    return std::filesystem::path(xdg) / "QuorvaneScan";
  }
  const char* home = env("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local" / "share" / "QuorvaneScan";
  return std::filesystem::path(".") / "QuorvaneScan";
}

}  // namespace qv

/*
 * Table-driven checks of command-line parsing and of the choice of data folder. Argument lists go
 * through parse_options, whose result holds either an Options or an error, and each refusal is
 * pinned to its exact message. resolve_data_dir gets a hand-built Options and a lookup function,
 * so a case sets its variables without touching the real environment. The cases share no state and
 * can run in any order.
 */
#include "main/options.h"

#include <gtest/gtest.h>

#include <map>

namespace qv {
namespace {

TEST(ParseOptions, AcceptedCommandLines) {
  using Action = Options::Action;
  const struct {
    std::vector<std::string> args;
    Action action;
    std::optional<std::string> data_dir;
    bool headless;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {{}, Action::kRun, std::nullopt, false, std::nullopt},
      {{"--headless"}, Action::kRun, std::nullopt, true, std::nullopt},
      {{"--data-dir", "/tmp/d", "--headless"}, Action::kRun, "/tmp/d", true, std::nullopt},
      {{"--data-dir=/tmp/e"}, Action::kRun, "/tmp/e", false, std::nullopt},
      {{"--listen", "127.0.0.1:8787"}, Action::kRun, std::nullopt, false, 8787},
      {{"--listen=127.0.0.1:0"}, Action::kRun, std::nullopt, false, 0},
      {{"--listen", "127.0.0.1:65535"}, Action::kRun, std::nullopt, false, 65535},
      {{"--version"}, Action::kVersion, std::nullopt, false, std::nullopt},
      {{"--headless", "--help"}, Action::kHelp, std::nullopt, true, std::nullopt},
      {{"-h"}, Action::kHelp, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto parsed = parse_options(c.args);
    // Stops here on a refusal, because the checks below read through `parsed`, which then holds no
    // Options.
    ASSERT_TRUE(parsed.ok()) << line << ": " << parsed.error().message;
    EXPECT_EQ(parsed->action, c.action) << line;
    // The expected text becomes a path inside an optional, so a missing option must stay missing
    // and not turn into an empty path.
    EXPECT_EQ(parsed->data_dir,
              c.data_dir ? std::optional<std::filesystem::path>(*c.data_dir) : std::nullopt)
        << line;
    EXPECT_EQ(parsed->headless, c.headless) << line;
    EXPECT_EQ(parsed->listen_port, c.port) << line;
  }
}

TEST(ParseOptions, RefusedCommandLinesSayWhy) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } errors[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate' (see --help)"},
      {{"--headless", "extra"}, "unknown option 'extra' (see --help)"},
      {{"--data-dir"}, "option --data-dir needs a value"},
      {{"--data-dir="}, "option --data-dir needs a non-empty value"},
      {{"--headless=yes"}, "option --headless takes no value"},
      {{"--listen", "0.0.0.0:8787"},
       "--listen must be 127.0.0.1:PORT (the station listens on loopback only), got "
       "'0.0.0.0:8787'"},
      {{"--listen", "localhost:8787"},
       "--listen must be 127.0.0.1:PORT (the station listens on loopback only), got "
       "'localhost:8787'"},
      {{"--listen", "127.0.0.1:65536"},
       "--listen port must be a number from 0 to 65535, got '65536'"},
      {{"--listen", "127.0.0.1:"}, "--listen port must be a number from 0 to 65535, got ''"},
      {{"--listen", "127.0.0.1:80x"}, "--listen port must be a number from 0 to 65535, got '80x'"},
      {{"--listen"}, "option --listen needs a value"},
  };
  for (const auto& e : errors) {
    auto parsed = parse_options(e.args);
    ASSERT_FALSE(parsed.ok()) << e.message;
    EXPECT_EQ(parsed.error().message, e.message);
  }
}

TEST(ResolveDataDir, FollowsOptionThenXdgThenHomeThenCurrentFolder) {
  const struct {
    const char* name;
    std::optional<std::string> option;
    // A variable left out of the map is unset; one mapped to "" is set but empty. Both must lead
    // to the next choice.
    std::map<std::string, std::string> env;
    const char* expected;
  } cases[] = {
      {"option wins",
       "/data/here",
       {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/op"}},
       "/data/here"},
      {"xdg", std::nullopt, {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/op"}}, "/xdg/QuorvaneScan"},
      {"empty xdg falls back to home",
       std::nullopt,
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/op"}},
       "/home/op/.local/share/QuorvaneScan"},
      {"relative xdg is ignored",
       std::nullopt,
       {{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/op"}},
       "/home/op/.local/share/QuorvaneScan"},
      {"home", std::nullopt, {{"HOME", "/home/op"}}, "/home/op/.local/share/QuorvaneScan"},
      {"nothing", std::nullopt, {}, "./QuorvaneScan"},
      {"empty home", std::nullopt, {{"HOME", ""}}, "./QuorvaneScan"},
  };
  for (const auto& c : cases) {
    Options opts;
    if (c.option) opts.data_dir = *c.option;
    // The returned pointer refers to text inside the case's own map, which outlives the call to
    // resolve_data_dir.
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(resolve_data_dir(opts, env).string(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qv

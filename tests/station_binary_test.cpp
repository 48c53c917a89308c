// Black-box tests of the station's binary: command line, start-up and a clean stop.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/page_fixtures.h"
#include "support/process.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Path of the built station, handed in by the build as a macro.
const std::string kStation = QV_STATION_BINARY;

// Lists files and folders alike, relative to root. The directory iterator promises no order, so
// the list is sorted to let two snapshots be compared directly.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StationBinary, InformationalOptionsPrintAndExit) {
  auto version = test::run(kStation, {{"--version"}});
  EXPECT_EQ(version.exit_code, 0);
  // The whole output is compared, line end included, so a new version number has to be changed
  // here too.
  EXPECT_EQ(version.out, "Quorvane Vision 1.0.0\n");

  auto help = test::run(kStation, {{"--help"}});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("--data-dir DIR"));
  EXPECT_THAT(help.out, HasSubstr("--listen 127.0.0.1:PORT"));
}

// Covers an unknown option, a listen address that is not loopback, and an option without its
// value. All must be refused before the station touches the disk.
TEST(StationBinary, BadCommandLinesExitTwoWithOneLine) {
  const std::vector<std::string> bad[] = {
      {"--bogus"}, {"--listen", "0.0.0.0:8787"}, {"--data-dir"}};
  for (const auto& args : bad) {
    test::TempDir cwd;
    // HOME and the working directory both point at an empty folder, so a data directory created by
    // default there would show up in tree().
    test::ProcessOptions opts{args, {{"HOME", cwd.path().string()}}, cwd.path().string()};
    auto r = test::run(kStation, opts);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_THAT(r.err, StartsWith("quorvane-vision: ")) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(tree(cwd.path()).empty()) << "created files for " << args[0];
  }
  auto unknown = test::run(kStation, {{"--bogus"}});
  EXPECT_THAT(unknown.err, HasSubstr("'--bogus'"));
}

TEST(StationBinary, UnusableDataDirectoryStopsStartUpAndCreatesNothing) {
  test::TempDir dir;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // station starts.
  std::ofstream(dir / "occupied") << "a regular file";
  const struct {
    const char* name;
    fs::path data_dir;
    const char* cause;
  } cases[] = {
      {"below a regular file", dir / "occupied" / "deeper" / "QuorvaneScan", "Not a directory"},
      {"is a regular file", dir / "occupied", "Not a directory"},
  };
  // Taken after the regular file is written, so the later comparison shows just what a failed
  // start left behind.
  const auto before = tree(dir.path());
  for (const auto& c : cases) {
    auto r = test::run(kStation, {{"--headless", "--data-dir", c.data_dir.string()}});
    EXPECT_NE(r.exit_code, 0) << c.name;
    EXPECT_THAT(r.err, StartsWith("failed to initialize local SQLite WAL database: ")) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.cause)) << c.name;
    EXPECT_EQ(tree(dir.path()), before) << c.name;
  }
}

// SQLite database files start with a fixed header text. 4096 bytes of 'z' lack it, so SQLite
// answers "file is not a database", and the station must pass that cause on and exit with 1.
TEST(StationBinary, CorruptDatabaseStopsStartUpWithTheCause) {
  test::TempDir dir;
  std::ofstream(dir / "scanner.db") << std::string(4096, 'z');
  auto r = test::run(kStation, {{"--headless", "--data-dir", dir.path().string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "failed to initialize local SQLite WAL database: file is not a database\n");
}

// Starts the station headless, waits until it reports that it runs, stops it with `sig`.
// The returned output holds every line the station printed, the running line included.
test::Finished start_and_stop(const test::ProcessOptions& opts, int sig) {
  // Lines taken with read_line are collected in `seen` and put back in front of the remaining
  // output after the wait. Both the number of lines and the wait for each are bounded, so a silent
  // station fails the test instead of blocking it.
  test::Child child(kStation, opts);
  std::string seen;
  bool running = false;
  for (int i = 0; i < 50 && !running; ++i) {
    auto line = child.read_line(20s);
    if (!line) break;
    seen += *line + "\n";
    running = line->find("Quorvane Vision is running") != std::string::npos;
  }
  // An EXPECT, because a fatal ASSERT cannot be used in a function that returns a value. The
  // signal is sent even when the line never came, so that the child is still ended and waited for.
  EXPECT_TRUE(running) << "the station never said it was running; it printed:\n" << seen;
  child.send(sig);
  auto finished = child.wait(20s);
  finished.out = seen + finished.out;
  return finished;
}

// Run once for SIGTERM and once for SIGINT, each with its own folder. Neither "nested" nor "data"
// exists beforehand, so the station has to create the whole path.
TEST(StationBinary, HeadlessRunCreatesTheDatabaseAndStopsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    test::TempDir dir;
    const fs::path data = dir / "nested" / "data";
    auto r = start_and_stop({{"--headless", "--data-dir", data.string()}}, sig);
    EXPECT_EQ(r.exit_code, 0) << "signal " << sig << ": " << r.err;
    EXPECT_EQ(r.err, "");
    // A clean close checkpoints the write-ahead log and removes it.
    EXPECT_THAT(tree(data), ElementsAre("scanner.db")) << "signal " << sig;
    // The probe comes after the folder check, since opening a database in WAL mode can create side
    // files again. The count comes back as text; a schema change that adds a table changes the 13.
    EXPECT_EQ(test::probe_lines((data / "scanner.db").string(),
                                "SELECT count(*) FROM sqlite_master WHERE type = 'table'"),
              std::vector<std::string>{"13"});
  }
}

// SQLite can read a name starting with "file:" as a URI, which would turn "file:d" into the folder
// d. That folder is created first so that such a misreading would succeed and be caught by the
// last check.
TEST(StationBinary, DataDirectoryNamedLikeAUriStaysAPlainFolder) {
  test::TempDir dir;
  fs::create_directories(dir / "d");
  auto r =
      start_and_stop({{"--headless", "--data-dir", "file:d"}, {}, dir.path().string()}, SIGTERM);
  EXPECT_EQ(r.exit_code, 0) << "ended by signal " << r.signal << ": " << r.err;
  EXPECT_TRUE(fs::exists(dir / "file:d" / "scanner.db"));
  EXPECT_FALSE(fs::exists(dir / "d" / "scanner.db"));
}

// XDG_DATA_HOME wins when both variables are set, then HOME with .local/share, then the working
// directory.
TEST(StationBinary, DefaultDataDirectoryFollowsTheEnvironment) {
  const struct {
    const char* name;
    bool set_xdg;
    bool set_home;
    const char* expected;  // below the temporary folder
  } cases[] = {
      {"xdg", true, true, "xdg/QuorvaneScan/scanner.db"},
      {"home", false, true, "home/.local/share/QuorvaneScan/scanner.db"},
      {"neither", false, false, "cwd/QuorvaneScan/scanner.db"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // The working directory must exist before the child starts in it; the xdg and home folders are
    // left for the station to create.
    fs::create_directories(dir / "cwd");
    test::ProcessOptions opts;
    opts.args = {"--headless"};
    opts.env["XDG_DATA_HOME"] =
        c.set_xdg ? std::optional<std::string>((dir / "xdg").string()) : std::nullopt;
    opts.env["HOME"] =
        c.set_home ? std::optional<std::string>((dir / "home").string()) : std::nullopt;
    opts.working_dir = (dir / "cwd").string();
    auto r = start_and_stop(opts, SIGTERM);
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(fs::exists(dir / c.expected)) << c.name;
  }
}

// The three runs share one data directory, which works because each station has stopped before the
// next starts. The filter variable is removed explicitly in the first run, so a value in the
// tester's own environment cannot widen it.
TEST(StationBinary, LogFilterPassesOnlyErrorsUnlessWidened) {
  test::TempDir dir;
  const std::string data = (dir / "d").string();
  auto quiet = start_and_stop(
      {{"--headless", "--data-dir", data}, {{"SPDLOG_LEVEL", std::nullopt}}}, SIGTERM);
  EXPECT_THAT(quiet.out, ::testing::Not(HasSubstr("database ready")));

  auto plain = start_and_stop(
      {{"--headless", "--data-dir", data}, {{"SPDLOG_LEVEL", "info"}, {"NO_COLOR", "1"}}}, SIGTERM);
  EXPECT_THAT(plain.out, HasSubstr("database ready at " + data + "/scanner.db"));
  // "\x1b[" begins a terminal colour sequence. Setting NO_COLOR must suppress it; without that
  // variable colours appear even though the output goes to the test and not to a terminal.
  EXPECT_THAT(plain.out, ::testing::Not(HasSubstr("\x1b[")));

  auto coloured = start_and_stop(
      {{"--headless", "--data-dir", data}, {{"SPDLOG_LEVEL", "info"}, {"NO_COLOR", std::nullopt}}},
      SIGTERM);
  EXPECT_THAT(coloured.out, HasSubstr("database ready at"));
  EXPECT_THAT(coloured.out, HasSubstr("\x1b[")) << "coloured even when redirected";
}

// Records go to standard output as one JSON object per line, complaints to standard error. One
// unreadable file makes the exit code 1 but does not stop the files after it.
TEST(StationBinary, AnalyzePrintsOnePageRecordPerReadableFile) {
  test::TempDir dir;
  const fs::path page = test::page_fixture_dir() / "cover_qr.jpg";
  std::ofstream(dir / "notes.jpg") << "not an image";
  auto r = test::run(kStation,
                     {{"--analyze", "--roll", page.string(), (dir / "notes.jpg").string(),
                       test::page_fixture_dir() / "blank_paper.jpg"}},
                     std::chrono::minutes(2));
  EXPECT_EQ(r.exit_code, 1) << "one file could not be read";
  std::vector<nlohmann::json> records;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  // Three files give two records, in argument order with no placeholder for notes.jpg, so
  // records[1] belongs to the third file.
  ASSERT_EQ(records.size(), 2u) << r.out;
  EXPECT_EQ(records[0]["sourcePath"], page.string());
  EXPECT_EQ(records[0]["detectedBarcode"], "QVB-2024-000123");
  EXPECT_EQ(records[0]["detectedBarcodeType"], "qr");
  EXPECT_EQ(records[0]["pageIndex"], 0);
  EXPECT_TRUE(records[0]["previewDataUrl"].is_null());
  EXPECT_EQ(records[1]["isBlank"], true);
  EXPECT_THAT(r.err, HasSubstr("notes.jpg"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// The files are taken as the pages of one booklet: a second shot of the file before it, and a
// file blurred past reading, carry their warnings; a file after one that could not be read is
// compared with nothing.
TEST(StationBinary, AnalyzeWarnsOfSecondShotsAndBlur) {
  test::TempDir dir;
  std::ofstream(dir / "notes.jpg") << "not an image";
  const fs::path pages = test::camera_page_dir();
  // Expected warnings per file, in argument order; nullptr marks a file that yields no record.
  // check_e_2.jpg comes twice with the unreadable file between, so its second record must say
  // "blurred" without "same_as_previous".
  const std::vector<std::pair<fs::path, nlohmann::json>> files = {
      {pages / "check_a_1.jpg", nlohmann::json::array()},
      {pages / "check_a_2.jpg", {"same_as_previous"}},
      {pages / "check_b_1.jpg", nlohmann::json::array()},
      {pages / "check_e_2.jpg", {"blurred"}},
      {dir / "notes.jpg", nullptr},
      {pages / "check_e_2.jpg", {"blurred"}},
  };
  std::vector<std::string> args = {"--analyze"};
  for (const auto& [file, warnings] : files) args.push_back(file.string());
  auto r = test::run(kStation, {args}, std::chrono::minutes(2));
  EXPECT_EQ(r.exit_code, 1);
  std::istringstream lines(r.out);
  for (const auto& [file, warnings] : files) {
    // No line is read for the unreadable file, which keeps the output lines in step with the
    // remaining files.
    if (warnings.is_null()) continue;
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << r.out;
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["sourcePath"], file.string());
    EXPECT_EQ(record["warnings"], warnings) << file;
  }
}

}  // namespace
}  // namespace qv

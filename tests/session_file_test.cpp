/*
 * Checks the random session token and the life of session.json, the file that holds the station's
 * URL, token and process id. Writing must give a private file that replaces an earlier one
 * completely, and removal must spare a file that does not carry this process's id. The pid stored
 * by write_session_file is thus what remove_session_file depends on.
 */
#include "main/session_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Sets the process's umask for one scope. Tests run one at a time, so no other thread
// creates files meanwhile.
class ScopedUmask {
 public:
  // The umask call returns the previous mask, which the destructor puts back, also when an ASSERT
  // leaves the scope early.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Drops the file type bits and keeps the permission and special bits: 0100600 becomes 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SessionToken, IsLongHexAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string token = new_session_token();
    ASSERT_EQ(token.size(), 64u) << token;  // 256 bits
    ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    ASSERT_TRUE(seen.insert(token).second) << "repeated token " << token;
  }
}

TEST(SessionFile, HoldsUrlTokenAndPidAndIsPrivateWhateverTheUmask) {
  // A umask can only take bits away. Under mask 0 nothing is taken, so 0600 has to come from the
  // writer itself.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    test::TempDir dir;
    {
      ScopedUmask scoped(mask);
      ASSERT_TRUE(write_session_file(dir.path(), "http://127.0.0.1:8787/", "abc123"));
    }
    const fs::path path = dir / "session.json";
    EXPECT_EQ(mode_of(path), 0600u) << "umask " << std::oct << mask;

    const auto doc = nlohmann::json::parse(test::read_bytes(path));
    // Compares the whole document, so an additional member fails too.
    EXPECT_EQ(doc, (nlohmann::json{{"url", "http://127.0.0.1:8787/"},
                                   {"token", "abc123"},
                                   {"pid", static_cast<long long>(::getpid())}}));
  }
}

TEST(SessionFile, ReplacesAnEarlierFileWholeAndLeavesNothingElse) {
  test::TempDir dir;
  // A leftover from an older run, readable by everyone.
  test::write_bytes(dir / "session.json", R"({"url":"http://127.0.0.1:1/","token":"old"})");
  ::chmod((dir / "session.json").c_str(), 0644);

  ASSERT_TRUE(write_session_file(dir.path(), "http://127.0.0.1:2/", "first"));
  ASSERT_TRUE(write_session_file(dir.path(), "http://127.0.0.1:3/", "second"));

  const auto doc = nlohmann::json::parse(test::read_bytes(dir / "session.json"));
  EXPECT_EQ(doc.at("url"), "http://127.0.0.1:3/");
  EXPECT_EQ(doc.at("token"), "second");
  // Rewriting the old file in place would have kept its 0644.
  EXPECT_EQ(mode_of(dir / "session.json"), 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // A temporary file left behind by either write would show up here.
  EXPECT_EQ(names, std::vector<std::string>{"session.json"});
}

TEST(SessionFile, MissingDirectoryIsAnError) {
  test::TempDir dir;
  const auto written = write_session_file(dir / "absent", "http://127.0.0.1:1/", "t");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "failed to write session file");
  EXPECT_TRUE(written.error().cause.has_value());
}

TEST(SessionFile, RemovesOnlyTheFileThisProcessWrote) {
  const struct {
    const char* name;
    std::string existing;  // empty: write it with write_session_file
    bool removed;
  } cases[] = {
      {"ours", "", true},
      {"another process's", R"({"url":"u","token":"t","pid":1})", false},
      {"without pid", R"({"url":"u","token":"t"})", false},
      {"not JSON", "garbage", false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.existing.empty()) {
      ASSERT_TRUE(write_session_file(dir.path(), "http://127.0.0.1:1/", "t")) << c.name;
    } else {
      test::write_bytes(dir / "session.json", c.existing);
    }
    remove_session_file(dir.path());
    EXPECT_EQ(fs::exists(dir / "session.json"), !c.removed) << c.name;
  }
  test::TempDir empty;
  remove_session_file(empty.path());  // nothing to remove: no failure
  // A missing folder must be tolerated as well; an exception here would fail the test.
  remove_session_file(empty / "absent");
}

}  // namespace
}  // namespace qv

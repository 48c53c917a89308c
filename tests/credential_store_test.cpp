/*
 * Exercises storing, reading and clearing one API key, and checks each result from two sides:
 * through the functions under test and through a helper that looks into the keyring directly.
 * Tests that need a key nobody trimmed or checked put it there through the helper instead. A
 * missing service cannot be shown in the same process, so the last test starts this binary again
 * with another bus address, and a disabled test does the checking there. The parent then judges
 * that child by its exit code and its printed summary.
 */
#include "sync/credential_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/process.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"

namespace qv::sync {
namespace {

using test::SecretService;
using ::testing::HasSubstr;
using ::testing::Optional;

// Each test starts with no stored key in the private Secret Service.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { keyring().clear_api_key(); }
  // Hands out the one instance of the process, so an item left by a test would still be there for
  // the next one without the clearing above.
  static SecretService& keyring() { return SecretService::instance(); }
};

TEST_F(CredentialStoreTest, StoresTheKeyWithoutSurroundingWhiteSpace) {
  // The third case has a no-break space (U+00A0) in front and an ideographic space (U+3000)
  // behind, so trimming has to know Unicode blanks and must leave the inner ones. The fourth
  // starts with a four-byte character that must come through unbroken.
  const struct {
    const char* given;
    const char* stored;
  } cases[] = {
      {"qv_live_7f3a", "qv_live_7f3a"},
      {"  qv_live_7f3a\t\r\n", "qv_live_7f3a"},
      {"\xc2\xa0key with inner blanks\xe3\x80\x80", "key with inner blanks"},
      {"\xf0\x9f\x94\x91-unicode", "\xf0\x9f\x94\x91-unicode"},
  };
  for (const auto& c : cases) {
    auto stored = store_api_key(c.given);
    ASSERT_TRUE(stored.ok()) << c.given << ": " << stored.error().full_text();
    // Another program sees exactly the trimmed key under the service and account names.
    EXPECT_THAT(keyring().lookup_api_key(), Optional(std::string(c.stored))) << c.given;
    // The outer result tells whether the keyring could be asked, the optional inside it whether a
    // key was found.
    auto read = read_api_key();
    ASSERT_TRUE(read.ok()) << read.error().full_text();
    EXPECT_THAT(*read, Optional(std::string(c.stored))) << c.given;
  }
}

TEST_F(CredentialStoreTest, StoringAgainReplacesTheOneItemInTheDefaultCollection) {
  ASSERT_TRUE(store_api_key("first").ok());
  ASSERT_TRUE(store_api_key("second").ok());
  const auto items = keyring().api_key_items_in_default_collection();
  // Fatal when it fails, because items[0] below needs an element.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_THAT(items[0], ::testing::StartsWith("/org/freedesktop/secrets/collection/login/"));
  EXPECT_THAT(keyring().lookup_api_key(), Optional(std::string("second")));
}

TEST_F(CredentialStoreTest, StoringReplacesAnItemAnotherProgramStored) {
  // An item of blanks reads as no key, yet storing must still replace it and not put a second item
  // beside it.
  for (const char* raw : {"   ", "old key"}) {
    keyring().store_api_key_raw(raw);
    ASSERT_TRUE(store_api_key("fresh").ok()) << raw;
    EXPECT_EQ(keyring().api_key_items_in_default_collection().size(), 1u) << raw;
    auto read = read_api_key();
    ASSERT_TRUE(read.ok()) << read.error().full_text();
    EXPECT_THAT(*read, Optional(std::string("fresh"))) << raw;
  }
}

TEST_F(CredentialStoreTest, BlankKeysAreRefusedAndLeaveTheStoredKeyAlone) {
  // Gives the refusals something to damage: the lookup after the loop finds this value only if no
  // refused call wrote or cleared.
  ASSERT_TRUE(store_api_key("kept").ok());
  for (const char* blank : {"", " ", "\t\n\r ", "\xc2\xa0\xe2\x80\x83"}) {
    auto stored = store_api_key(blank);
    ASSERT_FALSE(stored.ok()) << "'" << blank << "'";
    EXPECT_EQ(stored.error().message, "API key cannot be empty");
  }
  EXPECT_THAT(keyring().lookup_api_key(), Optional(std::string("kept")));
}

TEST_F(CredentialStoreTest, ReadsWhatAnotherProgramStored) {
  // Reading does not trim: a padded key comes back with its blanks, though storing would have cut
  // them. Only a value made up wholly of white space counts as no key.
  const struct {
    const char* raw;
    std::optional<std::string> read;
  } cases[] = {
      {"   ", std::nullopt},
      {"\t \n", std::nullopt},
      {"plain", "plain"},
      {" padded by hand ", " padded by hand "},
  };
  for (const auto& c : cases) {
    keyring().store_api_key_raw(c.raw);
    auto read = read_api_key();
    ASSERT_TRUE(read.ok()) << "'" << c.raw << "': " << read.error().full_text();
    EXPECT_EQ(*read, c.read) << "'" << c.raw << "'";
  }
}

TEST_F(CredentialStoreTest, ClearingRemovesTheItemAndClearingNothingSucceeds) {
  // SetUp has just cleared the keyring, so this read shows that an absent key is a success holding
  // nullopt, not an error.
  auto none = read_api_key();
  ASSERT_TRUE(none.ok()) << none.error().full_text();
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_TRUE(clear_api_key().ok());

  ASSERT_TRUE(store_api_key("to be cleared").ok());
  auto cleared = clear_api_key();
  ASSERT_TRUE(cleared.ok()) << cleared.error().full_text();
  EXPECT_EQ(keyring().lookup_api_key(), std::nullopt);
  EXPECT_EQ(*read_api_key(), std::nullopt);
  EXPECT_TRUE(clear_api_key().ok());
}

constexpr const char* kChildMark = "QV_TEST_NO_SECRET_SERVICE_CHILD";

// Without any Secret Service the three operations fail with the same message. The body runs
// only in a child process of its own (libsecret and GLib keep their first bus for the whole
// process), started by the test below with a session bus address that leads nowhere.
TEST(CredentialStoreWithoutServiceChild, DISABLED_EveryOperationFailsToInitialize) {
  // A run of the whole suite with disabled tests switched on also gets here, but with a working
  // service, where the checks below would fail.
  if (std::getenv(kChildMark) == nullptr) GTEST_SKIP() << "runs only as the child below";
  const std::string init = "failed to initialize OS credential store";
  auto read = read_api_key();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, init);
  auto stored = store_api_key("qv_live_never_kept");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message, init);
  // The full text can carry more than the message, so it is searched for the key that was passed
  // in.
  EXPECT_THAT(stored.error().full_text(), ::testing::Not(HasSubstr("qv_live_never_kept")));
  auto cleared = clear_api_key();
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().message, init);
}

TEST(CredentialStoreWithoutService, EveryOperationFailsToInitialize) {
  test::TempDir dir;
  // The first address is well formed but has no socket behind it, as the folder is new and empty;
  // the second cannot be parsed as an address at all.
  const struct {
    const char* name;
    std::string address;
  } cases[] = {
      {"no socket at the address", "unix:path=" + (dir / "no-bus").string()},
      {"unusable address", "not-a-bus-address"},
  };
  for (const auto& c : cases) {
    const auto child = test::run(
        "/proc/self/exe",
        {{"--gtest_also_run_disabled_tests",
          "--gtest_filter=CredentialStoreWithoutServiceChild.DISABLED_"
          "EveryOperationFailsToInitialize"},
         {{"DBUS_SESSION_BUS_ADDRESS", c.address}, {"DISPLAY", std::nullopt}, {kChildMark, "1"}}},
        std::chrono::seconds(60));
    EXPECT_EQ(child.exit_code, 0) << c.name << "\n" << child.out << child.err;
    // A skipped test also exits with 0 but is not counted as passed, so this line proves that the
    // child ran the body.
    EXPECT_THAT(child.out, HasSubstr("[  PASSED  ] 1 test")) << c.name;
  }
}

}  // namespace
}  // namespace qv::sync

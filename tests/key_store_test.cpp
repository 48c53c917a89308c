// The key store failing. A desktop without a Secret Service: no session bus at all, a bus
// address whose socket is gone, or a session bus on which nothing owns or can start the Secret
// Service (a private dbus-daemon with no service folders); the pairing status answers, not
// paired, with the reason, and pairing and sync refuse with it and send nothing. A Secret
// Service that fails one read, store or clear (the keyring on a private bus, failing where the
// test asks); and the database failing midway through pairing, after the key was stored.

#include "sync/credential_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "db/schema.h"
#include "db/store.h"
#include "support/org_server.h"
#include "support/process.h"
#include "support/secret_service.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"
#include "sync/pairing.h"
#include "sync/sync_run.h"

namespace qv::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets or unsets one environment variable while it lives.
class EnvValue {
 public:
  EnvValue(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvValue() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvValue(const EnvValue&) = delete;
  EnvValue& operator=(const EnvValue&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A session bus of its own with no service folders: nothing on it is or can become the
// Secret Service.
class BareBus {
 public:
  explicit BareBus(const fs::path& dir) {
    const fs::path config = dir / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type>"
                          << "<listen>unix:path=" << (dir / "bus").string() << "</listen>"
                          << "<auth>EXTERNAL</auth><policy context=\"default\">"
                          << "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                          << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    daemon_.emplace("/usr/bin/dbus-daemon",
                    test::ProcessOptions(
                        {"--config-file=" + config.string(), "--nofork", "--print-address=1"}));
    if (auto line = daemon_->read_line(10s)) address_ = *line;
  }
  const std::string& address() const { return address_; }

 private:
  std::optional<test::Child> daemon_;
  std::string address_;
};

TEST(KeyStore, WithoutASecretServiceTheStatusSaysWhyAndPairingAndSyncRefuse) {
  test::TempDir dir;
  fs::create_directories(dir / "runtime");
  BareBus bare(dir.path());
  ASSERT_FALSE(bare.address().empty()) << "dbus-daemon did not start";
  const struct {
    const char* name;
    std::optional<std::string> address;
  } cases[] = {
      {"no session bus", std::nullopt},
      {"a bus whose socket is gone", "unix:path=" + (dir / "gone").string()},
      {"a bus without a Secret Service", bare.address()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvValue address("DBUS_SESSION_BUS_ADDRESS", c.address);
    const EnvValue runtime("XDG_RUNTIME_DIR", (dir / "runtime").string());
    const EnvValue display("DISPLAY", std::nullopt);

    const KeyStoreState state = key_store_state();
    EXPECT_FALSE(state.available);
    EXPECT_EQ(state.reason, kNoSecretService);

    test::TempDir data;
    auto conn = db::open_station_database((data / "scanner.db").string());
    ASSERT_TRUE(conn.ok()) << conn.error().full_text();
    db::Database db(std::move(*conn));
    ASSERT_TRUE(db::set_setting(db, "api_base_url", "http://127.0.0.1:9").ok());
    ASSERT_TRUE(db::set_setting(db, "org_name", "Northern Board").ok());

    auto status = get_pairing_status(db);
    ASSERT_TRUE(status.ok()) << status.error().full_text();
    EXPECT_FALSE(status->paired);
    EXPECT_EQ(status->key_store, "unavailable");
    EXPECT_EQ(status->key_store_reason, kNoSecretService);
    EXPECT_EQ(status->api_base_url, "http://127.0.0.1:9");
    EXPECT_EQ(status->org_name, "Northern Board");

    test::OrgServer server;
    server.start();
    auto paired = pair_station(db, server.url(""), "qv_live_never_sent");
    ASSERT_FALSE(paired.ok());
    EXPECT_EQ(paired.error().message, kNoSecretService);
    EXPECT_TRUE(server.received().empty()) << "the key was sent with nowhere to keep it";

    auto synced = trigger_sync_now(db);
    ASSERT_FALSE(synced.ok());
    EXPECT_EQ(synced.error().message, kNoSecretService);
  }
}

constexpr const char* kKey = "qv_live_key-store-faults";

// A paired-to-be station: no key in the keyring, a fresh database, and the organisation's
// stand-in answering the bootstrap.
class KeyStoreFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring().clear_api_key();
    auto conn = db::open_station_database(db_path());
    ASSERT_TRUE(conn.ok()) << conn.error().full_text();
    db_.emplace(std::move(*conn));
    server_.answer("GET", "/v1/scanner/bootstrap",
                   {.status = 200, .body = test::bootstrap_reply("East Board").dump()});
    server_.start();
  }
  void TearDown() override { keyring().clear_api_key(); }

  static test::SecretService& keyring() { return test::SecretService::instance(); }
  std::string db_path() const { return (dir_ / "scanner.db").string(); }
  bool paired() {
    auto status = get_pairing_status(*db_);
    if (!status) throw std::runtime_error(status.error().full_text());
    return status->paired;
  }

  test::TempDir dir_;
  std::optional<db::Database> db_;
  test::OrgServer server_;
};

// Each call failing in turn: the command says which, and what was stored before stays.
TEST_F(KeyStoreFaults, AKeyringFailureSaysWhichCallFailedAndKeepsWhatWasStored) {
  ASSERT_TRUE(pair_station(*db_, server_.url(""), kKey).ok());
  const std::size_t sent = server_.received().size();

  fail_next_key_store_call(KeyStoreCall::kRead);
  auto status = get_pairing_status(*db_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "failed to read scanner API key from credential store");
  fail_next_key_store_call(KeyStoreCall::kRead);
  auto synced = trigger_sync_now(*db_);
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error().message, "failed to read scanner API key from credential store");
  EXPECT_EQ(server_.received().size(), sent) << "a sync run went on without its key";

  fail_next_key_store_call(KeyStoreCall::kStore);
  auto again = pair_station(*db_, server_.url(""), "qv_live_other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "failed to persist scanner API key in the Secret Service");
  EXPECT_EQ(keyring().lookup_api_key(), std::optional<std::string>(kKey));
  EXPECT_TRUE(paired());

  fail_next_key_store_call(KeyStoreCall::kClear);
  auto unpaired = unpair_station(*db_);
  ASSERT_FALSE(unpaired.ok());
  EXPECT_EQ(unpaired.error().message, "failed to clear scanner API key");
  EXPECT_EQ(keyring().lookup_api_key(), std::optional<std::string>(kKey));
  EXPECT_TRUE(paired()) << "unpairing half done";

  // One failure each: the next calls go through.
  ASSERT_TRUE(unpair_station(*db_).ok());
  EXPECT_FALSE(paired());
  EXPECT_EQ(keyring().lookup_api_key(), std::nullopt);
}

// The database refuses the settings once the key is stored: pairing fails with the database's
// message, the key stays in the keyring, and the station is not paired (no server address);
// pairing again once the database writes succeeds.
TEST_F(KeyStoreFaults, ADatabaseFailureMidwayThroughPairingLeavesTheStationUnpaired) {
  test::probe(db_path(),
              "CREATE TRIGGER refuse_settings BEFORE INSERT ON settings "
              "BEGIN SELECT RAISE(ABORT, 'settings refused'); END");
  auto failed = pair_station(*db_, server_.url(""), kKey);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().full_text().find("settings refused"), std::string::npos)
      << failed.error().full_text();
  EXPECT_EQ(keyring().lookup_api_key(), std::optional<std::string>(kKey));
  EXPECT_FALSE(paired());
  EXPECT_EQ(test::probe_lines(db_path(), "SELECT key FROM settings"), std::vector<std::string>{});

  test::probe(db_path(), "DROP TRIGGER refuse_settings");
  auto paired_now = pair_station(*db_, server_.url(""), kKey);
  ASSERT_TRUE(paired_now.ok()) << paired_now.error().full_text();
  EXPECT_TRUE(paired());
}

}  // namespace
}  // namespace qv::sync

/*
 * Checks pairing, unpairing and status reading against a local HTTP server, a fresh SQLite
 * database and the keyring. Pairing fetches the bootstrap reply with the key as a bearer token,
 * then keeps the key in the keyring and the organisation, lists and base URL in the database; the
 * tests inspect both stores afterwards, partly through a second SQLite client. The fixture gives
 * each test its own database and server, but the keyring is shared, so it is emptied first. A test
 * must set the server's reply before it pairs.
 */
#include "sync/pairing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/records_json.h"
#include "db/schema.h"
#include "support/files.h"
#include "support/org_server.h"
#include "support/secret_service.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace qv::sync {
namespace {

using test::OrgServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;

constexpr const char* kKey = "qv_live_5e1f0c9b7d2a";
constexpr const char* kBootstrap = "/v1/scanner/bootstrap";

// A bootstrap reply with its lists out of title and name order.
nlohmann::json reply(const std::string& org = "Northern Board", bool board = true) {
  // nlohmann reads a braced list of pairs led by strings as an object and other lists as arrays,
  // so the extra brace level around centers and papers matters. Physics is sent before Chemistry
  // and Zeta before Alpha; the expected statuses have them the other way round.
  return {
      {"ok", true},
      {"org",
       {{"orgId", "org-1"}, {"name", org}, {"isBoard", board}, {"studentNameSource", "roster"}}},
      {"boundScanningCenterId", "c-2"},
      {"scanningCenters",
       {{{"id", "c-2"}, {"name", "Zeta Hall"}, {"code", "ZH"}},
        {{"id", "c-1"}, {"name", "Alpha Hall"}, {"code", "AH"}}}},
      {"questionPapers",
       {{{"id", "p-2"},
         {"title", "Physics"},
         {"subjectCode", "PHY"},
         {"subjectName", "Physics"},
         {"className", "12"},
         {"paperSet", "B"}},
        {{"id", "p-1"},
         {"title", "Chemistry"},
         {"subjectCode", "CHE"},
         {"subjectName", "Chemistry"},
         {"className", "12"},
         {"paperSet", "A"}}}},
      {"maxPdfBytes", 52428800},
      {"maxBatchSize", 25}};
}

const CachedPaper kChemistry{"p-1", "Chemistry", "CHE", "Chemistry", "12", "A"};
const CachedPaper kPhysics{"p-2", "Physics", "PHY", "Physics", "12", "B"};
const CachedCenter kAlpha{"c-1", "Alpha Hall", "AH"};
const CachedCenter kZeta{"c-2", "Zeta Hall", "ZH"};

// A fresh database, no stored key, and the organisation's stand-in listening.
class PairingTest : public ::testing::Test {
 protected:
  // The key outlasts the test that stored it, so it goes first. A fatal failure here keeps the
  // test body from running, which is why tests may call db() without checking db_.
  void SetUp() override {
    keyring().clear_api_key();
    auto conn = db::open_station_database(db_path());
    ASSERT_TRUE(conn.ok()) << conn.error().full_text();
    db_ = std::make_unique<db::Database>(std::move(*conn));
    server_.start();
  }

  static test::SecretService& keyring() { return test::SecretService::instance(); }
  std::string db_path() const { return (dir_ / "scanner.db").string(); }
  db::Database& db() { return *db_; }

  // The pairing rows of the settings table, as another SQLite client sees them.
  std::vector<std::string> pairing_settings() const {
    // Rows come back as key|value, and ORDER BY fixes the order the tests expect: api_base_url,
    // org_is_board, org_name. Another client sees committed rows only.
    return test::probe_lines(db_path(),
                             "SELECT key, value FROM settings WHERE key IN ('api_base_url', "
                             "'org_name', 'org_is_board') ORDER BY key");
  }

  PairingStatus status() {
    // ASSERT cannot be used in a function with a result; gtest reports the exception as a failure
    // of the running test.
    auto status = get_pairing_status(db());
    if (!status) throw std::runtime_error(status.error().full_text());
    return *status;
  }

  void answer_bootstrap(int status, const std::string& body) {
    server_.answer("GET", kBootstrap, {.status = status, .body = body});
  }

  // Declared first so that it is destroyed last, after the server and the database whose file lies
  // in it.
  test::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  OrgServer server_;
};

// White space around the URL is dropped, but slashes are stored as given, while the request must
// have exactly one slash before its path. In the third case two spaces, base, two slashes and a
// tab are stored as base with both slashes, yet the server sees /v1/scanner/bootstrap.
TEST_F(PairingTest, PairsWithTheBaseUrlAsGivenAndRequestsBootstrapOnce) {
  answer_bootstrap(200, reply().dump());
  const std::string base = server_.url("");
  const struct {
    std::string given;
    std::string stored;
  } cases[] = {
      {base, base},
      {base + "/", base + "/"},
      {"  " + base + "//\t", base + "//"},
  };
  for (const auto& c : cases) {
    // The request log grows over the whole test, so each round compares it with its own starting
    // count.
    const std::size_t before = server_.received().size();
    auto paired = pair_station(db(), c.given, kKey);
    ASSERT_TRUE(paired.ok()) << c.given << ": " << paired.error().full_text();

    const auto requests = server_.received();
    ASSERT_EQ(requests.size(), before + 1) << c.given;
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().path, kBootstrap) << c.given;
    EXPECT_EQ(requests.back().body, "");
    EXPECT_THAT(requests.back().header("Authorization"), Optional(std::string("Bearer ") + kKey));

    const PairingStatus expected{true,           c.stored,        "Northern Board",
                                 true,           {kChemistry, kPhysics}, {kAlpha, kZeta},
                                 "available",    ""};
    // The status returned by pairing and the one read back from the stores must agree, so a caller
    // may use either.
    EXPECT_EQ(*paired, expected) << c.given;
    EXPECT_EQ(status(), expected) << c.given;
    EXPECT_THAT(pairing_settings(), ElementsAre("api_base_url|" + c.stored, "org_is_board|true",
                                                "org_name|Northern Board"));
    EXPECT_THAT(keyring().lookup_api_key(), Optional(std::string(kKey)));
  }
}

TEST_F(PairingTest, RepliesThatDifferOnlyInWhatTheStationIgnoresPair) {
  // Absent and null differ in JSON, so both are tried. A false ok still pairs, though the member
  // must be a boolean: the failure tests have a string there rejected.
  auto without_bound = reply();
  without_bound.erase("boundScanningCenterId");
  auto null_bound = reply();
  null_bound["boundScanningCenterId"] = nullptr;
  auto not_ok = reply();
  not_ok["ok"] = false;
  for (const auto& [name, body] :
       {std::pair{"no boundScanningCenterId", without_bound},
        std::pair{"boundScanningCenterId null", null_bound}, std::pair{"ok false", not_ok}}) {
    server_.answer("GET", kBootstrap, {.status = 200, .body = body.dump()});
    auto paired = pair_station(db(), server_.url(""), kKey);
    ASSERT_TRUE(paired.ok()) << name << ": " << paired.error().full_text();
    EXPECT_TRUE(paired->paired) << name;
  }
}

// A key pasted with a space, a tab or a line break around it: the server is sent the key
// itself, and that is the key stored, whatever the paste carried.
TEST_F(PairingTest, APastedKeyIsSentAndStoredWithoutTheWhiteSpaceAroundIt) {
  answer_bootstrap(200, reply().dump());
  // The last paste has white space on both sides: tab and space before, space, carriage return and
  // line feed after. A line break inside a key is refused, so trimming has to come before that
  // check.
  for (const std::string& pasted : {std::string(" ") + kKey, std::string(kKey) + "\n",
                                   std::string("\t ") + kKey + " \r\n"}) {
    // Otherwise the key stored in the round before would satisfy the lookup below even if this
    // round stored nothing.
    keyring().clear_api_key();
    auto paired = pair_station(db(), server_.url(""), pasted);
    ASSERT_TRUE(paired.ok()) << paired.error().full_text();
    EXPECT_TRUE(paired->paired);
    EXPECT_THAT(server_.received().back().header("Authorization"),
                Optional(std::string("Bearer ") + kKey));
    EXPECT_THAT(keyring().lookup_api_key(), Optional(std::string(kKey)));
  }
}

TEST_F(PairingTest, PairingAgainReplacesKeyOrganisationAndLists) {
  answer_bootstrap(200, reply().dump());
  ASSERT_TRUE(pair_station(db(), server_.url(""), kKey).ok());

  OrgServer other;
  auto second = reply("City Schools", false);
  // The telling change: old papers must be deleted, as merely adding or updating rows would leave
  // Chemistry and Physics behind.
  second["questionPapers"] = nlohmann::json::array();
  second["scanningCenters"] = {{{"id", "c-9"}, {"name", "Main"}, {"code", "M"}}};
  other.answer("GET", kBootstrap, {.status = 200, .body = second.dump()});
  other.start();
  auto paired = pair_station(db(), other.url("/"), "qv_live_second");
  ASSERT_TRUE(paired.ok()) << paired.error().full_text();

  const PairingStatus expected{true, other.url("/"), "City Schools", false, {},
                               {{"c-9", "Main", "M"}}, "available", ""};
  EXPECT_EQ(status(), expected);
  EXPECT_THAT(keyring().lookup_api_key(), Optional(std::string("qv_live_second")));
}

TEST_F(PairingTest, UnpairingKeepsTheOrganisationAndListsAndWorksWhenUnpaired) {
  // Nothing has been paired yet, and unpairing must still succeed with no key to remove.
  ASSERT_TRUE(unpair_station(db()).ok());
  answer_bootstrap(200, reply().dump());
  ASSERT_TRUE(pair_station(db(), server_.url("/"), kKey).ok());

  auto unpaired = unpair_station(db());
  ASSERT_TRUE(unpaired.ok()) << unpaired.error().full_text();
  const PairingStatus expected{false, "", "Northern Board", true, {kChemistry, kPhysics},
                               {kAlpha, kZeta}, "available", ""};
  EXPECT_EQ(status(), expected);
  EXPECT_EQ(keyring().lookup_api_key(), std::nullopt);
  // The URL row stays with an empty value rather than being deleted, hence nothing after its bar.
  EXPECT_THAT(pairing_settings(),
              ElementsAre("api_base_url|", "org_is_board|true", "org_name|Northern Board"));
}

TEST_F(PairingTest, AKeyMissingOrBlankInTheSecretServiceMeansUnpaired) {
  answer_bootstrap(200, reply().dump());
  // Whether the station is paired follows from the key in the keyring at the time of the status
  // call, not from the settings, so the stored URL survives these changes. Lambdas without
  // captures convert to the function pointer held in the table.
  const struct {
    const char* name;
    void (*change)(const test::SecretService&);
  } cases[] = {
      {"cleared by hand", [](const test::SecretService& s) { s.clear_api_key(); }},
      {"blanks stored by hand", [](const test::SecretService& s) { s.store_api_key_raw("  \t"); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(pair_station(db(), server_.url(""), kKey).ok()) << c.name;
    c.change(keyring());
    const PairingStatus after = status();
    EXPECT_FALSE(after.paired) << c.name;
    EXPECT_EQ(after.api_base_url, server_.url("")) << c.name;
  }
}

TEST_F(PairingTest, TheKeyStaysOutOfTheDatabaseFilesAndTheStatus) {
  answer_bootstrap(200, reply().dump());
  auto paired = pair_station(db(), server_.url(""), kKey);
  ASSERT_TRUE(paired.ok()) << paired.error().full_text();
  auto text = to_json_text(*paired);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, Not(HasSubstr(kKey)));
  // The key must be in none of the database's files, whether or not the WAL was checkpointed.
  std::size_t files = 0;
  // db_ is still open, so the write-ahead log still lies beside the database and is searched too.
  // Raw bytes are compared, which takes in pages that a query would not show.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    ++files;
    EXPECT_THAT(test::read_bytes(entry.path()), Not(HasSubstr(kKey))) << entry.path();
  }
  // Guards the loop, which would pass without checking anything if the directory were empty.
  EXPECT_GE(files, 2u);  // the database and its write-ahead log
}

}  // namespace
}  // namespace qv::sync

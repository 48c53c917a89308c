// Encryption profiles (.qvkey) and the profile commands, checked against keys made by the
// `openssl` command line.

#include "output/encryption.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "db/schema.h"
#include "support/files.h"
#include "support/openssl_keys.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Keys = test::OpensslKeys;
using test::read_bytes;
using test::write_bytes;
using ::testing::HasSubstr;

// The search resumes behind the text just inserted, so a replacement that contains `from` is not
// matched again: turning "\n" into "\r\n" takes one pass. `from` must not be empty, because an
// empty string is found at each position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The PEM body of one key under the label of another form.
std::string relabel(const std::string& pem, const std::string& from, const std::string& to) {
  // Replacing each match changes the BEGIN and the END line together. The Base64 body cannot match
  // these labels, since it holds no spaces.
  return replace_all(pem, from, to);
}

// dump() escapes the line breaks of a PEM text as \n inside the JSON string. It throws on a string
// that is not UTF-8, so a file with bad bytes has to be written as raw text instead.
std::string qvkey(const nlohmann::json& j) {
  return j.dump();
}

// SubjectPublicKeyInfo wraps an algorithm identifier around the modulus and exponent that PKCS #1
// stores bare. The two texts differ, but the keys parsed from them must be equal.
TEST(EncryptionProfile, ParsesBothPublicKeyFormsToTheSameKey) {
  const Keys& k = Keys::get();
  auto spki = parse_rsa_public_key_pem(k.pem("rsa2048.spki"));
  auto pkcs1 = parse_rsa_public_key_pem(k.pem("rsa2048.pkcs1"));
  ASSERT_TRUE(spki.ok()) << spki.error().full_text();
  ASSERT_TRUE(pkcs1.ok()) << pkcs1.error().full_text();
  EXPECT_EQ(EVP_PKEY_get_bits(spki->get()), 2048);
  // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and a negative number when it
  // cannot compare them, so the result is held against 1 and not tested for truth.
  EXPECT_EQ(EVP_PKEY_eq(spki->get(), pkcs1->get()), 1);
}

// Each row goes through the import as JSON text, and the whole record is compared. A label that is
// absent or blank is built from the other members: "North Board" and "k1" give "North Board (k1)",
// and without an organisation the key id stands alone. An absent or blank source becomes
// "quorvane".
TEST(EncryptionProfile, ImportsTrimsAndDefaults) {
  const Keys& k = Keys::get();
  const std::string spki = k.pem("rsa2048.spki");
  struct Case {
    const char* name;
    nlohmann::json file;
    EncryptionKeyRecord want;  // imported_at is checked apart
  };
  // Trimming touches only the ends of a value, so the CR LF row keeps its inner line ends. The
  // 2047-bit row passes because 2047 / 8 rounds up to 256 bytes, the size of a 2048-bit key.
  const Case cases[] = {
      {"every member, padded",
       {{"keyId", " k1 "},
        {"orgId", "\to1\n"},
        {"orgName", " North Board "},
        {"label", "  Exam scripts "},
        {"source", " portal "},
        {"publicKeyPem", "\n  " + spki + " \n"}},
       {"k1", "o1", "North Board", "Exam scripts", "portal", spki, ""}},
      {"only the required members",
       {{"keyId", "k1"}, {"publicKeyPem", spki}},
       {"k1", "", "", "k1", "quorvane", spki, ""}},
      {"organisation name and a blank label",
       {{"keyId", "k1"}, {"orgName", "North Board"}, {"label", "   "}, {"publicKeyPem", spki}},
       {"k1", "", "North Board", "North Board (k1)", "quorvane", spki, ""}},
      {"blank source",
       {{"keyId", "k1"}, {"source", " \t "}, {"publicKeyPem", spki}},
       {"k1", "", "", "k1", "quorvane", spki, ""}},
      {"Unicode white space around the organisation",
       {{"keyId", "k1"}, {"orgName", "\u3000परीक्षा बोर्ड\u00a0"}, {"publicKeyPem", spki}},
       {"k1", "", "परीक्षा बोर्ड", "परीक्षा बोर्ड (k1)", "quorvane", spki, ""}},
      {"PKCS #1 form",
       {{"keyId", "k2"}, {"publicKeyPem", k.pem("rsa2048.pkcs1")}},
       {"k2", "", "", "k2", "quorvane", k.pem("rsa2048.pkcs1"), ""}},
      {"CR LF line ends",
       {{"keyId", "k3"}, {"publicKeyPem", replace_all(spki, "\n", "\r\n")}},
       {"k3", "", "", "k3", "quorvane", replace_all(spki, "\n", "\r\n"), ""}},
      {"2047-bit key counts as 256 whole bytes",
       {{"keyId", "k4"}, {"publicKeyPem", k.pem("rsa2047.spki")}},
       {"k4", "", "", "k4", "quorvane", k.pem("rsa2047.spki"), ""}},
      {"3072-bit key and an unknown member",
       {{"keyId", "k5"}, {"comment", 7}, {"publicKeyPem", k.pem("rsa3072.spki")}},
       {"k5", "", "", "k5", "quorvane", k.pem("rsa3072.spki"), ""}},
  };
  for (const Case& c : cases) {
    // The two clock readings enclose the import, so its timestamp must lie between them. They are
    // compared as text, which follows time only while now_rfc3339 keeps one width and one offset.
    const std::string before = now_rfc3339();
    auto r = import_encryption_profile(qvkey(c.file));
    const std::string after = now_rfc3339();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full_text();
    EncryptionKeyRecord want = c.want;
    // PEM text is stored trimmed: the key files end with a line break.
    while (!want.public_key_pem.empty() &&
           std::isspace(static_cast<unsigned char>(want.public_key_pem.back()))) {
      // One character goes per turn, so a CR LF end loses both. Only the end needs this, as the
      // wanted PEM texts start directly with their BEGIN line.
      want.public_key_pem.pop_back();
    }
    // The timestamp cannot be known beforehand. Copying it lets the comparison below cover the
    // other members at once.
    want.imported_at = r->imported_at;
    EXPECT_EQ(*r, want) << c.name;
    EXPECT_LE(before, r->imported_at) << c.name;
    EXPECT_LE(r->imported_at, after) << c.name;
  }
}

// Rows with two faults fix the order of the checks: JSON structure first, then a blank keyId, then
// the PEM. A missing keyId beside a junk key reports the structure, while a blank keyId beside the
// same key reports the keyId.
TEST(EncryptionProfile, RefusesWithItsMessage) {
  const Keys& k = Keys::get();
  const std::string spki = k.pem("rsa2048.spki");
  const std::string pkcs1 = k.pem("rsa2048.pkcs1");
  const std::string kStructure = "Invalid .qvkey JSON structure";
  const std::string kNoKeyId = ".qvkey file is missing keyId";
  const std::string kBadPem = "Invalid RSA public key PEM in .qvkey file";
  // The keyId is valid here, so a refusal can come only from the PEM text.
  auto with_pem = [](const std::string& pem) {
    return qvkey({{"keyId", "k1"}, {"publicKeyPem", pem}});
  };
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // In the damaged Base64 row four characters replace four, so one character changes and the
  // length stays. The search for "\nMII" finds the start of the body, because the DER header of a
  // key this long encodes to those letters.
  const Case cases[] = {
      {"malformed JSON", "{\"keyId\": \"k1\", ", kStructure},
      {"empty text", "", kStructure},
      {"an array", "[]", kStructure},
      {"missing keyId", qvkey({{"publicKeyPem", spki}}), kStructure},
      {"missing publicKeyPem", qvkey({{"keyId", "k1"}}), kStructure},
      {"missing keyId and a bad key", qvkey({{"publicKeyPem", "junk"}}), kStructure},
      {"keyId a number", qvkey({{"keyId", 5}, {"publicKeyPem", spki}}), kStructure},
      {"orgName null", qvkey({{"keyId", "k1"}, {"orgName", nullptr}, {"publicKeyPem", spki}}),
       kStructure},
      {"label an object", qvkey({{"keyId", "k1"}, {"label", {{"a", 1}}}, {"publicKeyPem", spki}}),
       kStructure},
      {"publicKeyPem an array", qvkey({{"keyId", "k1"}, {"publicKeyPem", {spki}}}), kStructure},
      {"keyId of spaces", qvkey({{"keyId", "   "}, {"publicKeyPem", spki}}), kNoKeyId},
      {"keyId of Unicode spaces", qvkey({{"keyId", "\u3000\u2003"}, {"publicKeyPem", spki}}),
       kNoKeyId},
      {"blank keyId before a bad key", qvkey({{"keyId", ""}, {"publicKeyPem", "junk"}}), kNoKeyId},
      {"blank publicKeyPem", with_pem(" \n\t "),
       "Encryption key file contains an empty publicKeyPem"},
      {"1024-bit key", with_pem(k.pem("rsa1024.spki")),
       "RSA public key is too short (1024 bits); minimum 2048 bits required"},
      {"2040-bit key", with_pem(k.pem("rsa2040.spki")),
       "RSA public key is too short (2040 bits); minimum 2048 bits required"},
      {"PKCS #8 private key", with_pem(k.pem("rsa2048")), kBadPem},
      {"RSA private key", with_pem(k.pem("rsa2048.trad")), kBadPem},
      {"certificate", with_pem(k.pem("cert")), kBadPem},
      {"EC public key", with_pem(k.pem("ec.spki")), kBadPem},
      {"RSA-PSS public key", with_pem(k.pem("pss.spki")), kBadPem},
      {"SubjectPublicKeyInfo labelled RSA PUBLIC KEY",
       with_pem(relabel(spki, "PUBLIC KEY", "RSA PUBLIC KEY")), kBadPem},
      {"PKCS #1 labelled PUBLIC KEY", with_pem(relabel(pkcs1, "RSA PUBLIC KEY", "PUBLIC KEY")),
       kBadPem},
      {"damaged Base64", with_pem(std::string(spki).replace(spki.find("\nMII"), 4, "\nM!I")),
       kBadPem},
      {"no PEM at all", with_pem("MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA"), kBadPem},
      {"text before the block", with_pem("my key:\n" + spki), kBadPem},
      {"a second block after the key", with_pem(spki + k.pem("cert")), kBadPem},
      {"END line missing", with_pem(spki.substr(0, spki.find("-----END"))), kBadPem},
  };
  for (const Case& c : cases) {
    auto r = import_encryption_profile(c.text);
    // ASSERT leaves the test at the first row that is wrongly accepted, while a wrong message
    // fails its own row and the loop goes on.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name << " (" << r.error().full_text() << ")";
  }
}

// A fresh station database and a folder for profile files.
class ProfileCommandsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the bodies can use db_ without a
  // null check.
  void SetUp() override {
    auto conn = db::open_station_database(dir_ / "scanner.db");
    ASSERT_TRUE(conn.ok()) << conn.error().full_text();
    db_ = std::make_unique<db::Database>(std::move(*conn));
  }

  // The indented dump gives the import JSON spread over several lines, unlike the compact text of
  // qvkey.
  fs::path profile_file(const std::string& name, const nlohmann::json& j) {
    write_bytes(dir_ / name, j.dump(2));
    return dir_ / name;
  }

  // Members are destroyed in reverse order, so db_ closes the database before the folder that
  // holds it goes.
  test::TempDir dir_;
  std::unique_ptr<db::Database> db_;
};

// The second keyId is padded and must still meet the first after trimming. The new record replaces
// the old one whole: the second profile has no orgName, so "North Board" must not survive.
TEST_F(ProfileCommandsTest, ImportStoresAndReplacesBySameKeyId) {
  const std::string spki = Keys::get().pem("rsa2048.spki");
  auto first = import_encryption_key_file(
      *db_, profile_file("a.qvkey",
                         {{"keyId", "k1"}, {"orgName", "North Board"}, {"publicKeyPem", spki}}));
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  EXPECT_EQ(first->label, "North Board (k1)");

  auto second = import_encryption_key_file(
      *db_, profile_file("b.qvkey",
                         {{"keyId", " k1 "}, {"label", "Renamed"}, {"publicKeyPem", "\n" + spki}}));
  ASSERT_TRUE(second.ok()) << second.error().full_text();
  auto listed = db::list_encryption_keys(*db_);
  ASSERT_TRUE(listed.ok()) << listed.error().full_text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), *second);
  EXPECT_EQ(second->label, "Renamed");
  EXPECT_EQ(second->org_name, "");
  // Two imports can fall on the same timestamp, so equality is allowed.
  EXPECT_GE(second->imported_at, first->imported_at);

  auto stored = db::get_encryption_key(*db_, "k1");
  // There are two layers to pass: the query must succeed, and the optional inside it must hold a
  // record.
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // The stored text has lost both the line break put in front and the single one that ends the key
  // file, hence size() - 1.
  EXPECT_EQ((*stored)->public_key_pem, spki.substr(0, spki.size() - 1));
  EXPECT_EQ(summarize_encryption_key(**stored), *second);
}

TEST_F(ProfileCommandsTest, ImportFailuresStoreNothing) {
  fs::create_directory(dir_ / "folder.qvkey");
  // The byte E9 opens a three-byte sequence in UTF-8, but a quotation mark follows it, so the text
  // is invalid. The JSON also lacks publicKeyPem, which shows that the encoding is checked before
  // the structure.
  write_bytes(dir_ / "latin1.qvkey", "{\"keyId\": \"caf\xe9\"}");
  struct Case {
    const char* name;
    fs::path file;
    std::string message;
  };
  const Case cases[] = {
      {"missing file", dir_ / "absent.qvkey",
       "Failed to read .qvkey file: No such file or directory"},
      {"a folder", dir_ / "folder.qvkey", "Failed to read .qvkey file: Is a directory"},
      {"not UTF-8", dir_ / "latin1.qvkey",
       "Failed to read .qvkey file: the file is not UTF-8 text"},
      {"short key",
       profile_file("short.qvkey",
                    {{"keyId", "k1"}, {"publicKeyPem", Keys::get().pem("rsa1024.spki")}}),
       "RSA public key is too short (1024 bits); minimum 2048 bits required"},
  };
  for (const Case& c : cases) {
    auto r = import_encryption_key_file(*db_, c.file);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  // The rows share one database, so a single look at the end covers them all.
  auto listed = db::list_encryption_keys(*db_);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

TEST_F(ProfileCommandsTest, RemoveUsesTheIdUnchanged) {
  auto imported = import_encryption_key_file(
      *db_, profile_file("a.qvkey",
                         {{"keyId", "k1"}, {"publicKeyPem", Keys::get().pem("rsa2048.spki")}}));
  ASSERT_TRUE(imported.ok()) << imported.error().full_text();
  auto count = [&] { return db::list_encryption_keys(*db_)->size(); };

  // Removal reports success whether or not a row matched, so only the count shows what happened.
  ASSERT_TRUE(remove_encryption_key(*db_, " k1").ok());
  EXPECT_EQ(count(), 1u) << "a padded id must not match";
  ASSERT_TRUE(remove_encryption_key(*db_, "K1").ok());
  EXPECT_EQ(count(), 1u) << "ids are case-sensitive";
  ASSERT_TRUE(remove_encryption_key(*db_, "k1").ok());
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(remove_encryption_key(*db_, "k1").ok()) << "an unknown id is not an error";
}

}  // namespace
}  // namespace qv

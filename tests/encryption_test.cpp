// Encryption profiles and encrypted booklets, checked against keys made by the `openssl`
// command line and files opened by an independent Python implementation.

#include "output/encryption.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/ids.h"
#include "db/schema.h"
#include "output/pdf_writer.h"
#include "support/files.h"
#include "support/images.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;
using ::testing::HasSubstr;

// Scanning goes on after the inserted text. That matters when "PUBLIC KEY" becomes "RSA PUBLIC
// KEY": the new text contains the old, and a search from the same place would match it forever.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Keys and certificates made once by the openssl command line, read back as PEM text.
class Keys {
 public:
  // The order counts: a private key has to exist before the commands that derive public forms or a
  // certificate from it. Names without a suffix are private keys, ".spki" marks the
  // SubjectPublicKeyInfo form, ".pkcs1" the bare RSA form and ".trad" the older private form. The
  // file names are relative, so they depend on the folder that openssl() hands to the process.
  Keys() {
    openssl(
        {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "rsa2048"});
    openssl({"pkey", "-in", "rsa2048", "-pubout", "-out", "rsa2048.spki"});
    openssl({"rsa", "-in", "rsa2048", "-RSAPublicKey_out", "-out", "rsa2048.pkcs1"});
    openssl({"rsa", "-in", "rsa2048", "-traditional", "-out", "rsa2048.trad"});
    // The certificate carries the public key of rsa2048, which would be accepted by itself. Its
    // refusal therefore comes from the kind of PEM block and not from the key.
    openssl({"req", "-x509", "-new", "-key", "rsa2048", "-subj", "/CN=qv-test", "-days", "1",
             "-out", "cert"});
    // The sizes lie on both sides of the minimum when counted in whole bytes: 2040 bits make 255
    // bytes and are refused, while 2047 bits round up to 256 and pass. The 3072-bit private key
    // also serves to open a booklet later.
    for (const char* bits : {"1024", "2040", "2047", "3072"}) {
      const std::string name = std::string("rsa") + bits;
      openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", std::string("rsa_keygen_bits:") + bits,
               "-out", name});
      openssl({"pkey", "-in", name, "-pubout", "-out", name + ".spki"});
    }
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ec"});
    openssl({"pkey", "-in", "ec", "-pubout", "-out", "ec.spki"});
    // An RSA-PSS key has its own algorithm identifier. Its public form carries the ordinary PUBLIC
    // KEY label and is long enough, so only a check of the key type can refuse it.
    openssl(
        {"genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "pss"});
    openssl({"pkey", "-in", "pss", "-pubout", "-out", "pss.spki"});
  }

  std::string pem(const std::string& name) const { return read_bytes(dir_ / name); }
  // The Python process opens the private key by file name, so it needs the path and not the text.
  fs::path path(const std::string& name) const { return dir_ / name; }

  // The keys are made on the first call and shared by the later tests in the process, because
  // generating RSA keys is slow. The static object lives until the process exits, and its folder
  // with it.
  static const Keys& get() {
    static const Keys keys;
    return keys;
  }

 private:
  void openssl(std::vector<std::string> args) {
    auto r = test::run("/usr/bin/openssl", test::ProcessOptions(args, {}, dir_.path().string()),
                       std::chrono::minutes(2));
    // ADD_FAILURE records the failure without leaving the constructor, so the remaining commands
    // still run. It counts against whichever test called get() first.
    if (r.exit_code != 0) ADD_FAILURE() << "openssl " << args[0] << " failed: " << r.err;
  }

  test::TempDir dir_;
};

// The PEM body of one key under the label of another form.
std::string relabel(const std::string& pem, const std::string& from, const std::string& to) {
  // "-----BEGIN PUBLIC KEY-----" becomes "-----BEGIN RSA PUBLIC KEY-----", and the END line
  // follows suit. The block stays well formed, and only its label contradicts its content.
  return replace_all(pem, from, to);
}

// Values must be valid UTF-8, otherwise dump() throws. Line breaks in a PEM come out as \n escapes
// and are restored when the text is parsed.
std::string qvkey(const nlohmann::json& j) {
  return j.dump();
}

// Both texts are derived from the same private key, so a difference could come only from the
// parsing.
TEST(EncryptionProfile, ParsesBothPublicKeyFormsToTheSameKey) {
  const Keys& k = Keys::get();
  auto spki = parse_rsa_public_key_pem(k.pem("rsa2048.spki"));
  auto pkcs1 = parse_rsa_public_key_pem(k.pem("rsa2048.pkcs1"));
  ASSERT_TRUE(spki.ok()) << spki.error().full_text();
  ASSERT_TRUE(pkcs1.ok()) << pkcs1.error().full_text();
  EXPECT_EQ(EVP_PKEY_get_bits(spki->get()), 2048);
  // Any result but 1 is a failure, including the negative ones that EVP_PKEY_eq gives for keys it
  // cannot compare.
  EXPECT_EQ(EVP_PKEY_eq(spki->get(), pkcs1->get()), 1);
}

// The wanted records show what the import fills in. In the blank label row, three spaces count as
// no label, so the organisation and the id are joined. In the row with Unicode white space, the
// ideographic and the no-break space are trimmed while the plain space between the words stays.
TEST(EncryptionProfile, ImportsTrimsAndDefaults) {
  const Keys& k = Keys::get();
  const std::string spki = k.pem("rsa2048.spki");
  struct Case {
    const char* name;
    nlohmann::json file;
    EncryptionKeyRecord want;  // imported_at is checked apart
  };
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
    // Reading the clock on either side gives bounds for a value that the test cannot predict. Both
    // comparisons below are on strings and include equality, since all three readings may be the
    // same.
    const std::string before = now_rfc3339();
    auto r = import_encryption_profile(qvkey(c.file));
    const std::string after = now_rfc3339();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full_text();
    // The rows are const, so the trimming and the timestamp go into a copy.
    EncryptionKeyRecord want = c.want;
    // PEM text is stored trimmed: the key files end with a line break.
    while (!want.public_key_pem.empty() &&
           std::isspace(static_cast<unsigned char>(want.public_key_pem.back()))) {
      want.public_key_pem.pop_back();
    }
    want.imported_at = r->imported_at;
    EXPECT_EQ(*r, want) << c.name;
    EXPECT_LE(before, r->imported_at) << c.name;
    EXPECT_LE(r->imported_at, after) << c.name;
  }
}

// The expected texts are compared whole, so a change of wording in the import breaks this test.
// Rows with more than one fault show which check comes first.
TEST(EncryptionProfile, RefusesWithItsMessage) {
  const Keys& k = Keys::get();
  const std::string spki = k.pem("rsa2048.spki");
  const std::string pkcs1 = k.pem("rsa2048.pkcs1");
  const std::string kStructure = "Invalid .qvkey JSON structure";
  const std::string kNoKeyId = ".qvkey file is missing keyId";
  const std::string kBadPem = "Invalid RSA public key PEM in .qvkey file";
  // All else in this profile is valid, which leaves the PEM as the one cause of refusal.
  auto with_pem = [](const std::string& pem) {
    return qvkey({{"keyId", "k1"}, {"publicKeyPem", pem}});
  };
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // The relabelled rows hold intact keys, so they are refused only because label and content must
  // agree. The rows with text before the block or a second block after it show that the PEM must
  // be the whole value, apart from white space at the ends.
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
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name << " (" << r.error().full_text() << ")";
  }
}

// A fresh station database and a folder for profile files.
class ProfileCommandsTest : public ::testing::Test {
 protected:
  // If opening fails, the fatal assertion keeps GoogleTest from running the body, which would
  // otherwise dereference an empty db_.
  void SetUp() override {
    auto conn = db::open_station_database(dir_ / "scanner.db");
    ASSERT_TRUE(conn.ok()) << conn.error().full_text();
    db_ = std::make_unique<db::Database>(std::move(*conn));
  }

  fs::path profile_file(const std::string& name, const nlohmann::json& j) {
    write_bytes(dir_ / name, j.dump(2));
    return dir_ / name;
  }

  // This is declared ahead of db_ so that it outlives the open database inside it.
  test::TempDir dir_;
  std::unique_ptr<db::Database> db_;
};

// The key id decides what is replaced, and it is compared after trimming: " k1 " and "k1" are one
// profile. The summary returned by the import must equal both the listed entry and the one built
// from the stored record.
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
  // The size is asserted before front() is called, which is undefined on an empty container.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), *second);
  EXPECT_EQ(second->label, "Renamed");
  EXPECT_EQ(second->org_name, "");
  EXPECT_GE(second->imported_at, first->imported_at);

  auto stored = db::get_encryption_key(*db_, "k1");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // The key file ends with one line break, which trimming removes. The rest must be stored byte
  // for byte.
  EXPECT_EQ((*stored)->public_key_pem, spki.substr(0, spki.size() - 1));
  EXPECT_EQ(summarize_encryption_key(**stored), *second);
}

// The wanted messages carry the system's own error text, so they are tied to the wording on Linux.
TEST_F(ProfileCommandsTest, ImportFailuresStoreNothing) {
  fs::create_directory(dir_ / "folder.qvkey");
  // E9 is a letter in Latin-1, but in UTF-8 it demands two continuation bytes, and here the
  // closing quotation mark comes next.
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
  auto listed = db::list_encryption_keys(*db_);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

// Import trims ids, but removal takes them as given. " k1" and "K1" therefore leave the row in
// place and still return success, so each step is checked by counting.
TEST_F(ProfileCommandsTest, RemoveUsesTheIdUnchanged) {
  auto imported = import_encryption_key_file(
      *db_, profile_file("a.qvkey",
                         {{"keyId", "k1"}, {"publicKeyPem", Keys::get().pem("rsa2048.spki")}}));
  ASSERT_TRUE(imported.ok()) << imported.error().full_text();
  // The list is read from the database on each call, so the count reflects the removal made just
  // before.
  auto count = [&] { return db::list_encryption_keys(*db_)->size(); };

  ASSERT_TRUE(remove_encryption_key(*db_, " k1").ok());
  EXPECT_EQ(count(), 1u) << "a padded id must not match";
  ASSERT_TRUE(remove_encryption_key(*db_, "K1").ok());
  EXPECT_EQ(count(), 1u) << "ids are case-sensitive";
  ASSERT_TRUE(remove_encryption_key(*db_, "k1").ok());
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(remove_encryption_key(*db_, "k1").ok()) << "an unknown id is not an error";
}

// Opens a .qvenc file with Python's `cryptography`, parsing the layout itself. Writes the
// plaintext to argv[3] and prints what it saw as JSON.
constexpr const char* kPythonOpener = R"PY(
import base64, hashlib, json, struct, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

data = open(sys.argv[1], "rb").read()
assert data[:4] == b"QVS1", "magic"
(h,) = struct.unpack(">H", data[4:6])
raw = data[6:6 + h]
header = json.loads(raw.decode("utf-8"))
key = serialization.load_pem_private_key(open(sys.argv[2], "rb").read(), password=None)
wrapped = base64.b64decode(header["wrappedKeyB64"], validate=True)
oaep = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
dek = key.decrypt(wrapped, oaep)
iv = base64.b64decode(header["ivB64"], validate=True)
plain = AESGCM(dek).decrypt(iv, data[6 + h:], None)
open(sys.argv[3], "wb").write(plain)
print(json.dumps({
    "headerLength": h,
    "members": list(header.keys()),
    "compact": raw == json.dumps(header, separators=(",", ":"), ensure_ascii=False).encode(),
    "wrappedLength": len(wrapped),
    "modulusBytes": key.key_size // 8,
    "dekLength": len(dek),
    "ivLength": len(iv),
    "sha256": hashlib.sha256(plain).hexdigest(),
}))
)PY";

// The opener above fixes the layout these tests rely on: four bytes "QVS1", a two-byte big-endian
// header length, the JSON header, then the AES-GCM ciphertext with its tag at the end. No database
// is needed, because encryption takes the profile record directly.
class EncryptedBookletTest : public ::testing::Test {
 protected:
  // The record is filled in by hand and skips the checks of the import. That lets tests pass ids
  // that are very long or not UTF-8, and the PEM keeps the line break at its end.
  static EncryptionKeyRecord profile(const std::string& key_name, std::string key_id = "k1") {
    EncryptionKeyRecord p;
    p.key_id = std::move(key_id);
    p.org_id = "org-7";
    p.public_key_pem = Keys::get().pem(key_name + ".spki");
    return p;
  }

  // Decrypts `file` with Python and the private key `key_name`; the plaintext goes to `plain`.
  nlohmann::json open_with_python(const std::string& file, const std::string& key_name,
                                  std::string& plain, const std::string& label) {
    write_bytes(dir_ / "open.py", kPythonOpener);
    write_bytes(dir_ / "in.qvenc", file);
    auto r = test::run("/usr/bin/python3",
                       {{(dir_ / "open.py").string(), (dir_ / "in.qvenc").string(),
                         Keys::get().path(key_name).string(), (dir_ / "out.pdf").string()}});
    // Exit code 0 proves more than a readable layout: AESGCM raises an error if the tag does not
    // match, so the content was also authenticated. EXPECT is used because GoogleTest's fatal
    // assertions cannot stand in a function that returns a value.
    EXPECT_EQ(r.exit_code, 0) << label << ": " << r.err;
    plain = read_bytes(dir_ / "out.pdf");
    return r.exit_code == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::object();
  }

  // The first byte is the high one: 01 2C gives 1 * 256 + 44 = 300. The casts matter where char is
  // signed, since a byte such as FF would otherwise turn negative and spoil the result. The file
  // must hold at least six bytes.
  static std::uint16_t header_length(const std::string& file) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(file[4]) << 8) |
                                      static_cast<unsigned char>(file[5]));
  }

  // The header starts at offset 6, after four bytes of magic and two of length. ordered_json keeps
  // the members in the order of the file, where plain json would sort them by name.
  static nlohmann::ordered_json header_of(const std::string& file) {
    return nlohmann::ordered_json::parse(file.substr(6, header_length(file)));
  }

  test::TempDir dir_;
};

// Each booklet is checked from two sides: Python decrypts it and reports sizes and header form,
// and the C++ helpers read the header values. An error shared by the station's own writing and
// reading code could not hide this way.
TEST_F(EncryptedBookletTest, IndependentImplementationOpensWhatTheStationWrites) {
  std::string large(3 << 20, '\0');
  // The pattern is the same on each run and includes zero bytes, starting with the first. For i =
  // 1, 7919 >> 5 gives 247. Content like this would be damaged by code that treats the PDF as text
  // or as a C string.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  struct Case {
    const char* name;
    std::string key;
    std::string pdf;
    std::string orig_name;
  };
  // GCM does not pad, so the empty plaintext yields nothing but a tag, and 17 bytes stay 17
  // although the AES block has 16.
  const Case cases[] = {
      {"short PDF text, 2048-bit key", "rsa2048", "%PDF-1.5\n%booklet one\n%%EOF\n", "R-101.pdf"},
      {"empty plaintext", "rsa2048", "", "EMPTY.pdf"},
      {"one byte past a block", "rsa2048", std::string(17, 'x'), "B.pdf"},
      {"3 MiB of binary, 3072-bit key", "rsa3072", large, "LARGE.pdf"},
      {"non-ASCII file name", "rsa2048", "%PDF-1.5 ...", "परीक्षा_1.pdf"},
  };
  const std::vector<std::string> members = {
      "version", "keyId", "orgId", "alg", "wrappedKeyB64", "ivB64", "origFileName", "sha256Plain"};
  for (const Case& c : cases) {
    auto file = encrypt_booklet_bytes(c.pdf, profile(c.key), c.orig_name);
    ASSERT_TRUE(file.ok()) << c.name << ": " << file.error().full_text();
    std::string plain;
    const auto seen = open_with_python(*file, c.key, plain, c.name);
    // The comparison is made outside the macro because EXPECT_EQ would print both strings on
    // failure, up to 3 MiB of binary each.
    EXPECT_TRUE(plain == c.pdf) << c.name << ": plaintext differs";
    // Order counts as well as presence: Python dictionaries keep the order of the JSON text, and
    // the vectors are compared element by element.
    EXPECT_EQ(seen["members"], members) << c.name;
    EXPECT_EQ(seen["compact"], true) << c.name;
    // RSA output is as long as the modulus: 256 bytes for a 2048-bit key and 384 for a 3072-bit
    // one.
    EXPECT_EQ(seen["wrappedLength"], seen["modulusBytes"]) << c.name;
    EXPECT_EQ(seen["dekLength"], 32) << c.name;
    EXPECT_EQ(seen["ivLength"], 12) << c.name;
    // The 16 is the GCM tag. For the 17-byte plaintext, 33 bytes follow the header.
    EXPECT_EQ(file->size(), 6 + header_length(*file) + c.pdf.size() + 16) << c.name;

    const auto header = header_of(*file);
    EXPECT_EQ(header["version"], 1) << c.name;
    EXPECT_EQ(header["keyId"], "k1") << c.name;
    EXPECT_EQ(header["orgId"], "org-7") << c.name;
    EXPECT_EQ(header["alg"], "RSA-OAEP-256+AES-256-GCM") << c.name;
    EXPECT_EQ(header["origFileName"], c.orig_name) << c.name;
    // Both as text: an ordered_json and a json compare ambiguously under C++20 (clang).
    EXPECT_EQ(header["sha256Plain"].get<std::string>(), seen["sha256"].get<std::string>())
        << c.name;
    // Twelve bytes are four groups of three, so Base64 gives 16 characters without padding.
    EXPECT_EQ(header["ivB64"].get<std::string>().size(), 16u) << c.name;
  }
}

TEST_F(EncryptedBookletTest, WrappedKeyOfA2048BitKeyIs256Bytes) {
  auto file = encrypt_booklet_bytes("%PDF-1.5 ...", profile("rsa2048"), "A.pdf");
  ASSERT_TRUE(file.ok()) << file.error().full_text();
  const std::string b64 = header_of(*file)["wrappedKeyB64"];
  EXPECT_EQ(b64.size(), 344u);  // Base64 of 256 bytes: 86 groups, the last one padded
  // 85 full groups cover 255 bytes. The one byte left over takes two characters, and "==" fills
  // the last group at offset 342.
  EXPECT_EQ(b64.substr(342), "==");
}

// Equal input must not give equal files, because the key material and the IV are new for each
// call. Only the digest of the plaintext stays the same.
TEST_F(EncryptedBookletTest, TwoEncryptionsDifferButShareTheDigest) {
  const std::string pdf = "%PDF-1.5 the same booklet";
  auto a = encrypt_booklet_bytes(pdf, profile("rsa2048"), "S.pdf");
  auto b = encrypt_booklet_bytes(pdf, profile("rsa2048"), "S.pdf");
  ASSERT_TRUE(a.ok() && b.ok());
  const auto ha = header_of(*a);
  const auto hb = header_of(*b);
  EXPECT_NE(ha["ivB64"], hb["ivB64"]);
  // OAEP is randomised, so these values would differ even for one and the same data key. The line
  // shows fresh wrapping and does not by itself prove a fresh key.
  EXPECT_NE(ha["wrappedKeyB64"], hb["wrappedKeyB64"]);
  EXPECT_NE(a->substr(6 + header_length(*a)), b->substr(6 + header_length(*b)));
  // The digest is taken over the plaintext, so neither key nor IV affects it.
  EXPECT_EQ(ha["sha256Plain"], hb["sha256Plain"]);
  // sha256sum of the same text
  EXPECT_EQ(ha["sha256Plain"], "dc51df8ff75eec6972a8d17769e2dd590a434b4b2fd8631aab5a07419ec4a93d");
}

// The two-byte length field ends at 65535. The test finds the size of the rest of the header from
// a probe, then fills the key id to reach the limit exactly and to pass it by one.
TEST_F(EncryptedBookletTest, HeaderLengthUpToItsSixteenBitLimit) {
  auto probe = encrypt_booklet_bytes("%PDF", profile("rsa2048", "x"), "P.pdf");
  ASSERT_TRUE(probe.ok()) << probe.error().full_text();
  // This holds because the other members keep their length between calls: the wrapped key has 344
  // characters, the IV 16 and the digest 64. The letter x needs no JSON escape, so each one adds a
  // single byte.
  const std::size_t fixed = header_length(*probe) - 1;  // everything but the one-byte key id

  auto largest =
      encrypt_booklet_bytes("%PDF", profile("rsa2048", std::string(65535 - fixed, 'x')), "P.pdf");
  ASSERT_TRUE(largest.ok()) << largest.error().full_text();
  // 65535 sets both length bytes to FF, which also exercises the unsigned handling in
  // header_length and in the Python opener.
  EXPECT_EQ(header_length(*largest), 65535);
  std::string plain;
  open_with_python(*largest, "rsa2048", plain, "largest header");
  EXPECT_EQ(plain, "%PDF");

  // One more byte makes 65536, which would wrap to 0 in sixteen bits, so it has to be refused and
  // not cut off.
  auto too_long =
      encrypt_booklet_bytes("%PDF", profile("rsa2048", std::string(65536 - fixed, 'x')), "P.pdf");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message, ".qvenc JSON header exceeds 65535 bytes");
}

// Encryption checks the key again and does not rely on the import: a record made by hand meets the
// same messages. The order of the checks is not covered here, as each row has one fault.
TEST_F(EncryptedBookletTest, RefusesWithItsMessage) {
  struct Case {
    const char* name;
    EncryptionKeyRecord profile;
    std::string orig_name;
    std::string message;
  };
  EncryptionKeyRecord short_key = profile("rsa1024");
  EncryptionKeyRecord no_key = profile("rsa2048");
  no_key.public_key_pem = "";
  EncryptionKeyRecord private_key = profile("rsa2048");
  private_key.public_key_pem = Keys::get().pem("rsa2048");
  // The last two rows break UTF-8 in different ways. FF does not occur in UTF-8 at all, and C3
  // needs a continuation byte but is followed by an opening bracket. Both make the JSON header
  // impossible to serialise.
  const Case cases[] = {
      {"1024-bit profile key", short_key, "A.pdf",
       "RSA public key is too short (1024 bits); minimum 2048 bits required"},
      {"empty profile key", no_key, "A.pdf", "Encryption key file contains an empty publicKeyPem"},
      {"private key in the profile", private_key, "A.pdf",
       "Invalid RSA public key PEM in .qvkey file"},
      {"key id not UTF-8", profile("rsa2048", "k\xff"), "A.pdf",
       "failed to serialize .qvenc header"},
      {"file name not UTF-8", profile("rsa2048"), "\xc3(.pdf", "failed to serialize .qvenc header"},
  };
  for (const Case& c : cases) {
    auto r = encrypt_booklet_bytes("%PDF-1.5 ...", c.profile, c.orig_name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

// Booklet files written into a folder from page photographs made by ImageMagick.
class EncryptedWriterTest : public EncryptedBookletTest {
 protected:
  // The pages differ in format and orientation, a tall JPEG and a wide PNG, so building the
  // booklet has to handle both. The vector sets the page order.
  void SetUp() override {
    test::magick({"-size", "300x420", "gradient:white-navy", (dir_ / "p1.jpg").string()});
    test::magick({"-size", "420x300", "plasma:fractal", "-seed", "7", (dir_ / "p2.png").string()});
    pages_ = {dir_ / "p1.jpg", dir_ / "p2.png"};
  }

  // 2026-12-13 14:25:03 UTC
  const std::chrono::system_clock::time_point now_{std::chrono::seconds(1797171903)};
  std::vector<fs::path> pages_;
};

// Three writes with the same inputs and the same time force the name through its fallbacks: first
// the plain name, then the time of day 14:25:03 as "_142503", then a counter starting at 2. The
// loop order matters, since each name is free only until the round before has used it.
TEST_F(EncryptedWriterTest, WritesTheSealedPdfUnderAFreeName) {
  // This PDF is built separately with the same settings and compared byte for byte with each
  // decrypted one. The comparison works only while the builder gives the same output each time, so
  // a creation time or a random id in the PDF would break it.
  auto pdf = build_booklet_pdf(pages_, 180, 78);
  ASSERT_TRUE(pdf.ok()) << pdf.error().full_text();
  // Neither level of this folder exists yet, so the first write has to create both.
  const fs::path folder = dir_ / "out" / "Batch A";
  const char* names[] = {"R_101.qvenc", "R_101_142503.qvenc", "R_101_142503_2.qvenc"};
  for (const char* name : names) {
    auto written =
        write_encrypted_booklet(pages_, folder, " R/101 ", 180, 78, profile("rsa2048"), now_);
    ASSERT_TRUE(written.ok()) << name << ": " << written.error().full_text();
    EXPECT_EQ(written->path, folder / name);
    const std::string file = read_bytes(folder / name);
    EXPECT_EQ(written->size, file.size()) << name;
    auto sum = test::run("/usr/bin/sha256sum", {{(folder / name).string()}});
    // sha256sum prints 64 hexadecimal digits before the file name. The reported digest and size
    // describe the encrypted file, while sha256Plain in its header describes the PDF.
    EXPECT_EQ(written->sha256, sum.out.substr(0, 64)) << name;
    // The header keeps the booklet's own name in all three files. The suffixes that avoid a clash
    // appear only in the name on disk. The id " R/101 " is trimmed, and its slash becomes an
    // underscore.
    EXPECT_EQ(header_of(file)["origFileName"], "R_101.pdf") << name;
    std::string plain;
    open_with_python(file, "rsa2048", plain, name);
    EXPECT_TRUE(plain == *pdf) << name << ": not the booklet PDF";
  }
  // A default-constructed directory_iterator marks the end, so the distance is the number of
  // entries, temporary files included.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3)
      << "no temporary file is left behind";
}

TEST_F(EncryptedWriterTest, FailuresWriteNoBookletFile) {
  // No folder can be created beneath a regular file, which makes the first row fail at the output
  // folder.
  write_bytes(dir_ / "plain-file", "x");
  const fs::path folder = dir_ / "out";
  // The folder is made in advance because is_empty at the end throws if the path does not exist.
  fs::create_directory(folder);
  const fs::path missing = dir_ / "absent.jpg";
  struct Case {
    const char* name;
    fs::path folder;
    std::vector<fs::path> pages;
    std::string key;
    std::string message;
  };
  // The row with a missing page and a short key reports the page, which shows that the pages are
  // read before the key is checked. In the last row the pages are good, so the refusal comes from
  // the key alone.
  const Case cases[] = {
      {"folder is a regular file", dir_ / "plain-file" / "sub", pages_, "rsa2048",
       "failed to create output dir " + (dir_ / "plain-file" / "sub").string()},
      {"no pages", folder, {}, "rsa2048", "cannot build PDF with 0 pages"},
      {"missing page before a short key",
       folder,
       {pages_[0], missing},
       "rsa1024",
       "failed to open scan frame " + missing.string()},
      {"short key", folder, pages_, "rsa1024",
       "RSA public key is too short (1024 bits); minimum 2048 bits required"},
  };
  for (const Case& c : cases) {
    auto r = write_encrypted_booklet(c.pages, c.folder, "R-1", 180, 78, profile(c.key), now_);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  // This covers the rows that write into `folder`. An empty folder also rules out a partly written
  // temporary file.
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace qv

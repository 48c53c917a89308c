// The organisation's `qvenc` tool, run as a program: key pairs it makes are imported by the
// station, booklets the station encrypts are opened by it, and every damaged input is refused
// with its own exit code and nothing written.

#include "output/qvenc_tool.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "db/schema.h"
#include "output/encryption.h"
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
using ::testing::StartsWith;

const std::string kQvenc = QV_QVENC_BINARY;

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

test::Finished openssl(const std::vector<std::string>& args) {
  return test::run("/usr/bin/openssl", {args}, std::chrono::minutes(2));
}

// One key pair made by `qvenc keygen` for the whole suite, plus an unrelated key.
class QvencTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    keygen_ = new test::Finished(
        test::run(kQvenc,
                  {{"keygen", "--key-id", "org-k1", "--org-id", " o-7 ", "--org-name",
                    "North Board", "--out", (keys() / "new").string()}},
                  std::chrono::minutes(2)));
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
             (keys() / "other.pem").string()});
  }
  static void TearDownTestSuite() {
    delete keygen_;
    delete dir_;
  }

  void SetUp() override { ASSERT_EQ(keygen_->exit_code, 0) << keygen_->err; }

  static fs::path keys() { return dir_->path(); }
  static fs::path private_key() { return keys() / "new" / "org-k1.private.pem"; }
  static fs::path profile_file() { return keys() / "new" / "org-k1.qvkey"; }

  // A .qvenc of `pdf` for the keygen profile, as the station writes it.
  static std::string encrypted(std::string_view pdf) {
    auto profile = import_encryption_profile(read_bytes(profile_file()));
    EXPECT_TRUE(profile.ok()) << profile.error().full_text();
    auto file = encrypt_booklet_bytes(pdf, *profile, "R-101.pdf");
    EXPECT_TRUE(file.ok()) << file.error().full_text();
    return file.ok() ? *file : std::string();
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline test::Finished* keygen_ = nullptr;
  test::TempDir work_;
};

TEST_F(QvencTool, KeygenWritesAnOwnerOnlyPkcs8KeyAndItsProfile) {
  struct stat st {};
  ASSERT_EQ(::stat(private_key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(read_bytes(private_key()), StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_THAT(openssl({"pkey", "-in", private_key().string(), "-noout", "-text_pub"}).out,
              HasSubstr("(3072 bit)"));

  auto profile = import_encryption_profile(read_bytes(profile_file()));
  ASSERT_TRUE(profile.ok()) << profile.error().full_text();
  EXPECT_EQ(profile->key_id, "org-k1");
  EXPECT_EQ(profile->org_id, "o-7");
  EXPECT_EQ(profile->label, "North Board (org-k1)");
  EXPECT_EQ(profile->source, "quorvane");
  const auto pub = openssl({"pkey", "-in", private_key().string(), "-pubout"});
  EXPECT_EQ(profile->public_key_pem + "\n", pub.out) << "the profile holds the matching key";
}

TEST_F(QvencTool, KeygenNeverReplacesAKey) {
  const std::string before = read_bytes(private_key());
  auto again =
      test::run(kQvenc, {{"keygen", "--key-id", "org-k1", "--out", (keys() / "new").string()}});
  EXPECT_EQ(again.exit_code, 3);
  EXPECT_THAT(again.err, HasSubstr("exists already"));
  EXPECT_EQ(read_bytes(private_key()), before);
  EXPECT_EQ(listing(keys() / "new"),
            (std::vector<std::string>{"org-k1.private.pem", "org-k1.qvkey"}));
}

TEST_F(QvencTool, OpensWhatTheStationWroteFromAnImportedProfile) {
  auto conn = db::open_station_database(work_ / "scanner.db");
  ASSERT_TRUE(conn.ok()) << conn.error().full_text();
  db::Database db(std::move(*conn));
  ASSERT_TRUE(import_encryption_key_file(db, profile_file()).ok());
  auto profile = db::get_encryption_key(db, "org-k1");
  ASSERT_TRUE(profile.ok() && profile->has_value());

  test::magick({"-size", "300x420", "gradient:white-navy", (work_ / "p1.jpg").string()});
  const std::vector<fs::path> pages = {work_ / "p1.jpg"};
  auto written = write_encrypted_booklet(pages, work_ / "out", "R-101", 180, 78, **profile);
  ASSERT_TRUE(written.ok()) << written.error().full_text();

  const fs::path pdf = work_ / "opened" / "R-101.pdf";
  fs::create_directory(work_ / "opened");
  auto r = test::run(kQvenc, {{"decrypt", written->path.string(), "--key", private_key().string(),
                               "--out", pdf.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_bytes(pdf) == *build_booklet_pdf(pages, 180, 78)) << "not the booklet PDF";
  EXPECT_EQ(test::run("/usr/bin/qpdf", {{"--check", pdf.string()}}).exit_code, 0);

  auto info = test::run(kQvenc, {{"info", written->path.string()}});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  const std::string file = read_bytes(written->path);
  const auto header = nlohmann::ordered_json::parse(file.substr(
      6, (static_cast<unsigned char>(file[4]) << 8) | static_cast<unsigned char>(file[5])));
  EXPECT_EQ(nlohmann::ordered_json::parse(info.out), header);
  EXPECT_EQ(header["keyId"], "org-k1");
}

// `file` with its first occurrence of `from` replaced by `to`.
std::string patched(std::string file, const std::string& from, const std::string& to) {
  const auto at = file.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? file : file.replace(at, from.size(), to);
}

TEST_F(QvencTool, RefusesDamagedInputsAndWritesNothing) {
  const std::string pdf = "%PDF-1.5\n%the booklet\n%%EOF\n";
  const std::string good = encrypted(pdf);
  const std::size_t body =
      6 + ((static_cast<unsigned char>(good[4]) << 8) | static_cast<unsigned char>(good[5]));
  auto flipped = [&](std::size_t at) {
    std::string f = good;
    f[at] = static_cast<char>(f[at] ^ 0x01);
    return f;
  };
  const std::string sha = nlohmann::json::parse(good.substr(6, body - 6))["sha256Plain"];
  std::string other_sha = sha;
  other_sha[0] = other_sha[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string file;  // written as in.qvenc unless empty
    fs::path key;
    int exit_code;
    std::string message;
  };
  const fs::path mine = private_key();
  const Case cases[] = {
      {"flipped ciphertext byte", flipped(body + 3), mine, 6, "authentication failed"},
      {"flipped tag byte", flipped(good.size() - 1), mine, 6, "authentication failed"},
      {"last byte cut off", good.substr(0, good.size() - 1), mine, 6, "authentication failed"},
      {"cut inside the header", good.substr(0, 40), mine, 4, "the file is truncated"},
      {"cut inside the prefix", good.substr(0, 5), mine, 4, "truncated inside its prefix"},
      {"empty file", "", mine, 4, "does not start with \"QVS1\""},
      {"other magic", patched(good, "QVS1", "QVS2"), mine, 4, "does not start with \"QVS1\""},
      {"version 2", patched(good, "\"version\":1", "\"version\":2"), mine, 4,
       "unsupported .qvenc version 2"},
      {"header not JSON", patched(good, "{\"version\"", "[\"version\""), mine, 4, "not valid JSON"},
      {"other algorithm", patched(good, "AES-256-GCM\"", "AES-128-GCM\""), mine, 4,
       "unsupported algorithm"},
      {"sha256Plain changed", patched(good, sha, other_sha), mine, 7, "does not match sha256Plain"},
      {"wrong private key", good, keys() / "other.pem", 5, "cannot unwrap the data key"},
      {"profile given as the key", good, profile_file(), 5, "not an unencrypted private key PEM"},
      {"missing key file", good, keys() / "absent.pem", 3, "cannot read"},
  };
  for (const Case& c : cases) {
    test::TempDir run_dir;
    write_bytes(run_dir / "in.qvenc", c.file);
    fs::create_directory(run_dir / "out");
    auto r = test::run(kQvenc, {{"decrypt", (run_dir / "in.qvenc").string(), "--key",
                                 c.key.string(), "--out", (run_dir / "out" / "b.pdf").string()}});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_THAT(r.err, StartsWith("qvenc: ")) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.name;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_TRUE(fs::is_empty(run_dir / "out")) << c.name << " wrote something";
  }
}

TEST_F(QvencTool, OutputFailuresExitThree) {
  write_bytes(work_ / "in.qvenc", encrypted("%PDF-1.5 ..."));
  const std::string in = (work_ / "in.qvenc").string();
  auto no_input =
      test::run(kQvenc, {{"decrypt", (work_ / "absent.qvenc").string(), "--key",
                          private_key().string(), "--out", (work_ / "a.pdf").string()}});
  EXPECT_EQ(no_input.exit_code, 3) << no_input.err;
  auto no_folder = test::run(kQvenc, {{"decrypt", in, "--key", private_key().string(), "--out",
                                       (work_ / "absent" / "b.pdf").string()}});
  EXPECT_EQ(no_folder.exit_code, 3) << no_folder.err;
  EXPECT_THAT(no_folder.err, HasSubstr("cannot write"));
  EXPECT_EQ(listing(work_.path()), std::vector<std::string>{"in.qvenc"});
}

TEST_F(QvencTool, UsageErrorsExitTwo) {
  const std::string f = (work_ / "x.qvenc").string();
  const std::string out = (work_ / "made").string();
  const std::vector<std::string> bad[] = {
      {},
      {"frobnicate"},
      {"decrypt"},
      {"decrypt", f, "--key"},
      {"decrypt", f, "--out", "x.pdf"},
      {"decrypt", f, f, "--key", "k", "--out", "x.pdf"},
      {"decrypt", f, "--key", "k", "--key", "k", "--out", "x.pdf"},
      {"info"},
      {"info", f, "--key", "k"},
      {"keygen", "--out", out},
      {"keygen", "--key-id", "k1"},
      {"keygen", "--key-id", "../escape", "--out", out},
      {"keygen", "--key-id", "  ", "--out", out},
      {"keygen", "--key-id", "k1", "--out", out, "--bits", "1024"},
  };
  for (const auto& args : bad) {
    std::string label;
    for (const auto& a : args) label += a + " ";
    auto r = test::run(kQvenc, {args});
    EXPECT_EQ(r.exit_code, 2) << label;
    EXPECT_THAT(r.err, StartsWith("qvenc: ")) << label;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << label << ": " << r.err;
    EXPECT_EQ(r.out, "") << label;
  }
  EXPECT_TRUE(fs::is_empty(work_.path())) << "a usage error created files";
}

TEST_F(QvencTool, HelpListsCommandsAndExitCodes) {
  auto r = test::run(kQvenc, {{"--help"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, qvenc::usage_text());
  for (const char* text : {"keygen --key-id ID", "decrypt FILE.qvenc --key PRIVATE.pem",
                           "info FILE.qvenc", "  2  bad command line", "  7  the decrypted"}) {
    EXPECT_THAT(r.out, HasSubstr(text));
  }
}

}  // namespace
}  // namespace qv

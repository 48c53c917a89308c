// Encrypted booklets (.qvenc), checked against keys made by the `openssl` command line and
// opened by an independent Python implementation.

#include "output/encryption.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "output/pdf_writer.h"
#include "support/files.h"
#include "support/images.h"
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

// Holds what the booklet tests share: key profiles, a round trip through Python, and readers for
// the clear part of the layout. That layout is 4 magic bytes, a 2-byte header length, the JSON
// header, then the ciphertext with its 16-byte tag.
class EncryptedBookletTest : public ::testing::Test {
 protected:
  // `key_name` picks a test key pair, and the ".spki" suffix selects its public half. The bare
  // name gives the private half, which is what `open_with_python` passes to the script. The
  // default id "k1" and the org id "org-7" are the values the header checks expect.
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
    // The names in `dir_` are fixed, so each call replaces the script and input of the call before
    // it; calls within a test must run one after another.
    write_bytes(dir_ / "open.py", kPythonOpener);
    write_bytes(dir_ / "in.qvenc", file);
    auto r = test::run("/usr/bin/python3",
                       {{(dir_ / "open.py").string(), (dir_ / "in.qvenc").string(),
                         Keys::get().path(key_name).string(), (dir_ / "out.pdf").string()}});
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // be used in a function that returns one.
    EXPECT_EQ(r.exit_code, 0) << label << ": " << r.err;
    plain = read_bytes(dir_ / "out.pdf");
    return r.exit_code == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::object();
  }

  // The length is big-endian at offsets 4 and 5: bytes 01 90 give 256 + 144 = 400. The casts
  // matter because plain char may be signed, and 90 would then widen to a negative number and
  // spoil the sum. The file must have at least 6 bytes, so callers check first that encryption
  // succeeded.
  static std::uint16_t header_length(const std::string& file) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(file[4]) << 8) |
                                      static_cast<unsigned char>(file[5]));
  }

  // The JSON starts at offset 6, after the magic and the length. The text ends where the length
  // says, since the bytes that follow are ciphertext and would make the parser fail.
  static nlohmann::ordered_json header_of(const std::string& file) {
    return nlohmann::ordered_json::parse(file.substr(6, header_length(file)));
  }

  // googletest builds a new fixture object for each test, so no test sees another's files.
  test::TempDir dir_;
};

TEST_F(EncryptedBookletTest, IndependentImplementationOpensWhatTheStationWrites) {
  std::string large(3 << 20, '\0');
  // A repeatable pattern with zero bytes and bytes above 127: i = 0 gives 0, i = 1 gives 7919 >> 5
  // = 247. Code that stopped at a NUL or treated the booklet as text would change it.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  struct Case {
    const char* name;
    std::string key;
    std::string pdf;
    std::string orig_name;
  };
  const Case cases[] = {
      {"short PDF text, 2048-bit key", "rsa2048", "%PDF-1.5\n%booklet one\n%%EOF\n", "R-101.pdf"},
      {"empty plaintext", "rsa2048", "", "EMPTY.pdf"},
      {"one byte past a block", "rsa2048", std::string(17, 'x'), "B.pdf"},
      {"3 MiB of binary, 3072-bit key", "rsa3072", large, "LARGE.pdf"},
      {"non-ASCII file name", "rsa2048", "%PDF-1.5 ...", "परीक्षा_1.pdf"},
  };
  // The order counts too: Python's dict keeps the members as they stand in the file, and the lists
  // are compared element by element.
  const std::vector<std::string> members = {
      "version", "keyId", "orgId", "alg", "wrappedKeyB64", "ivB64", "origFileName", "sha256Plain"};
  for (const Case& c : cases) {
    auto file = encrypt_booklet_bytes(c.pdf, profile(c.key), c.orig_name);
    ASSERT_TRUE(file.ok()) << c.name << ": " << file.error().full_text();
    std::string plain;
    const auto seen = open_with_python(*file, c.key, plain, c.name);
    // EXPECT_TRUE on a comparison, not EXPECT_EQ, so that a mismatch does not print 3 MiB of
    // binary.
    EXPECT_TRUE(plain == c.pdf) << c.name << ": plaintext differs";
    EXPECT_EQ(seen["members"], members) << c.name;
    EXPECT_EQ(seen["compact"], true) << c.name;
    // RSA output is as long as the modulus: 256 bytes for the 2048-bit key, 384 for the 3072-bit
    // one.
    EXPECT_EQ(seen["wrappedLength"], seen["modulusBytes"]) << c.name;
    EXPECT_EQ(seen["dekLength"], 32) << c.name;
    EXPECT_EQ(seen["ivLength"], 12) << c.name;
    // GCM adds no padding, so the ciphertext is as long as the plaintext and the tag adds 16. The
    // 17-byte case takes 6 + header + 33 bytes, the empty one 6 + header + 16.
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
    // 12 bytes are four whole groups of three, hence 16 characters and no padding.
    EXPECT_EQ(header["ivB64"].get<std::string>().size(), 16u) << c.name;
  }
}

TEST_F(EncryptedBookletTest, WrappedKeyOfA2048BitKeyIs256Bytes) {
  auto file = encrypt_booklet_bytes("%PDF-1.5 ...", profile("rsa2048"), "A.pdf");
  ASSERT_TRUE(file.ok()) << file.error().full_text();
  const std::string b64 = header_of(*file)["wrappedKeyB64"];
  EXPECT_EQ(b64.size(), 344u);  // Base64 of 256 bytes: 86 groups, the last one padded
  // 256 is 85 × 3 + 1, so the last group carries a single byte and ends in two padding signs.
  EXPECT_EQ(b64.substr(342), "==");
}

TEST_F(EncryptedBookletTest, TwoEncryptionsDifferButShareTheDigest) {
  const std::string pdf = "%PDF-1.5 the same booklet";
  auto a = encrypt_booklet_bytes(pdf, profile("rsa2048"), "S.pdf");
  auto b = encrypt_booklet_bytes(pdf, profile("rsa2048"), "S.pdf");
  ASSERT_TRUE(a.ok() && b.ok());
  const auto ha = header_of(*a);
  const auto hb = header_of(*b);
  EXPECT_NE(ha["ivB64"], hb["ivB64"]);
  EXPECT_NE(ha["wrappedKeyB64"], hb["wrappedKeyB64"]);
  // The bodies are compared without their headers, which already differ in the IV and the wrapped
  // key and would hide equal ciphertexts.
  EXPECT_NE(a->substr(6 + header_length(*a)), b->substr(6 + header_length(*b)));
  EXPECT_EQ(ha["sha256Plain"], hb["sha256Plain"]);
  // sha256sum of the same text
  EXPECT_EQ(ha["sha256Plain"], "dc51df8ff75eec6972a8d17769e2dd590a434b4b2fd8631aab5a07419ec4a93d");
}

TEST_F(EncryptedBookletTest, HeaderLengthUpToItsSixteenBitLimit) {
  auto probe = encrypt_booklet_bytes("%PDF", profile("rsa2048", "x"), "P.pdf");
  ASSERT_TRUE(probe.ok()) << probe.error().full_text();
  // The other header fields keep their length as long as the key and the file name stay the same,
  // and an 'x' needs no JSON escape. An id of n bytes therefore gives a header of `fixed` + n
  // bytes: were `fixed` 600, an id of 64935 would reach exactly 65535.
  const std::size_t fixed = header_length(*probe) - 1;  // everything but the one-byte key id

  auto largest =
      encrypt_booklet_bytes("%PDF", profile("rsa2048", std::string(65535 - fixed, 'x')), "P.pdf");
  ASSERT_TRUE(largest.ok()) << largest.error().full_text();
  EXPECT_EQ(header_length(*largest), 65535);
  std::string plain;
  open_with_python(*largest, "rsa2048", plain, "largest header");
  EXPECT_EQ(plain, "%PDF");

  // One byte more makes 65536, which would wrap to 0 in the two length bytes, so the call must
  // fail instead of writing a file.
  auto too_long =
      encrypt_booklet_bytes("%PDF", profile("rsa2048", std::string(65536 - fixed, 'x')), "P.pdf");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message, ".qvenc JSON header exceeds 65535 bytes");
}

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
  // Without ".spki" this is the private PEM of the same pair, so the key itself is sound and its
  // kind is the reason for the refusal.
  private_key.public_key_pem = Keys::get().pem("rsa2048");
  // The last two cases break UTF-8 in different ways: FF never occurs in it, and C3 must be
  // followed by a continuation byte, which "(" is not.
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
  // One portrait JPEG and one landscape PNG, so a booklet mixes formats and orientations. The seed
  // fixes the random plasma image.
  void SetUp() override {
    test::magick({"-size", "300x420", "gradient:white-navy", (dir_ / "p1.jpg").string()});
    test::magick({"-size", "420x300", "-seed", "7", "plasma:fractal", (dir_ / "p2.png").string()});
    pages_ = {dir_ / "p1.jpg", dir_ / "p2.png"};
  }

  // 2026-12-13 14:25:03 UTC
  const std::chrono::system_clock::time_point now_{std::chrono::seconds(1797171903)};
  std::vector<fs::path> pages_;
};

TEST_F(EncryptedWriterTest, WritesTheSealedPdfUnderAFreeName) {
  // The expected PDF comes from the same pages and the same two numbers as the writer gets below;
  // the comparison relies on equal input giving equal bytes.
  auto pdf = build_booklet_pdf(pages_, 180, 78);
  ASSERT_TRUE(pdf.ok()) << pdf.error().full_text();
  const fs::path folder = dir_ / "out" / "Batch A";
  // Each pass needs the files of the earlier ones. " R/101 " is trimmed and its slash becomes "_";
  // once that name is taken, the time from `now_`, 14:25:03, is added, and then a counter starting
  // at 2.
  const char* names[] = {"R_101.qvenc", "R_101_142503.qvenc", "R_101_142503_2.qvenc"};
  for (const char* name : names) {
    auto written =
        write_encrypted_booklet(pages_, folder, " R/101 ", 180, 78, profile("rsa2048"), now_);
    ASSERT_TRUE(written.ok()) << name << ": " << written.error().full_text();
    EXPECT_EQ(written->path, folder / name);
    const std::string file = read_bytes(folder / name);
    EXPECT_EQ(written->size, file.size()) << name;
    // sha256sum prints 64 hex digits before the file name. This digest covers the encrypted file,
    // unlike `sha256Plain` in the header.
    auto sum = test::run("/usr/bin/sha256sum", {{(folder / name).string()}});
    EXPECT_EQ(written->sha256, sum.out.substr(0, 64)) << name;
    // The original name stays the same on every pass: the time and the counter go into the .qvenc
    // name alone.
    EXPECT_EQ(header_of(file)["origFileName"], "R_101.pdf") << name;
    std::string plain;
    open_with_python(file, "rsa2048", plain, name);
    EXPECT_TRUE(plain == *pdf) << name << ": not the booklet PDF";
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3)
      << "no temporary file is left behind";
}

TEST_F(EncryptedWriterTest, FailuresWriteNoBookletFile) {
  // A regular file used as a parent directory makes creating "sub" fail whatever the user's
  // permissions, even for root.
  write_bytes(dir_ / "plain-file", "x");
  const fs::path folder = dir_ / "out";
  // Made beforehand because `fs::is_empty` at the end throws if the folder does not exist.
  fs::create_directory(folder);
  const fs::path missing = dir_ / "absent.jpg";
  struct Case {
    const char* name;
    fs::path folder;
    std::vector<fs::path> pages;
    std::string key;
    std::string message;
  };
  // The third case has two faults, and its message fixes the order: pages are read before the key
  // is checked.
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
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace qv

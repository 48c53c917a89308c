// Encryption profiles: reading .qvkey files, validating their RSA public keys, and the
// profile commands.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/ids.h"
#include "core/records_json.h"
#include "core/text.h"
#include "output/encryption.h"
#include "output/openssl_error.h"

namespace qv {

namespace {

// Outer messages shared by several failures; the exact reason goes into the cause, so callers see
// one stable text per kind of failure.
constexpr const char* kInvalidStructure = "Invalid .qvkey JSON structure";
constexpr const char* kInvalidPem = "Invalid RSA public key PEM in .qvkey file";

using Bio = std::unique_ptr<BIO, OpenSslFree<&BIO_free>>;

// One decoded PEM block: its label and its binary content.
struct PemBlock {
  std::string label;
  std::string der;
};

// The single PEM block that makes up `text` (already trimmed): nothing may come before its
// BEGIN line or after its END line, and it carries no headers.
Result<PemBlock> read_single_pem_block(std::string_view text) {
  // PEM_read_bio skips any text ahead of the first BEGIN line, so leading text has to be refused
  // here.
  if (!text.starts_with("-----BEGIN ")) return Error(kInvalidPem, "no PEM BEGIN line at the start");
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return openssl_error(kInvalidPem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Leftovers from earlier calls would otherwise be reported as the cause of this parse's failure.
  clear_openssl_errors();
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return openssl_error(kInvalidPem);
  // Copied because the three buffers belong to this function after a successful read and are freed
  // just below; has_headers is read before that too.
  PemBlock block{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
  const bool has_headers = header[0] != '\0';
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (has_headers) return Error(kInvalidPem, "PEM block carries headers");
  char* rest = nullptr;
  // A memory BIO hands back only what has not been read yet, which here is whatever follows the
  // END line.
  const long rest_len = BIO_get_mem_data(bio.get(), &rest);
  if (!trim_white_space(std::string_view(rest, static_cast<size_t>(rest_len))).empty()) {
    return Error(kInvalidPem, "text after the PEM END line");
  }
  return block;
}

// The RSA key of a DER SubjectPublicKeyInfo ("PUBLIC KEY") or PKCS #1 RSAPublicKey ("RSA
// PUBLIC KEY"), refusing trailing bytes and any algorithm but rsaEncryption.
Result<EvpPkey> decode_public_key(const PemBlock& block) {
  // The decoders move p past the bytes they consume; start stays put so the check below can tell
  // whether the whole block was used.
  const auto* start = reinterpret_cast<const unsigned char*>(block.der.data());
  const unsigned char* p = start;
  const long len = static_cast<long>(block.der.size());
  EvpPkey key;
  if (block.label == "PUBLIC KEY") {
    key.reset(d2i_PUBKEY(nullptr, &p, len));
  } else if (block.label == "RSA PUBLIC KEY") {
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len));
  } else {
    return Error(kInvalidPem, "PEM block labelled \"" + block.label + "\"");
  }
  if (!key) return openssl_error(kInvalidPem);
  if (p != start + len) return Error(kInvalidPem, "bytes after the key in the PEM block");
  // d2i_PUBKEY also decodes other key types, such as EC; an RSA-PSS key has an id of its own and
  // is refused too.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Error(kInvalidPem, "the key is not an rsaEncryption key");
  }
  return key;
}

// The string member `name`, none when absent; an error when it has another type.
Result<std::optional<std::string>> string_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::optional<std::string>();
  if (!it->is_string()) return Error(kInvalidStructure, std::string(name) + " is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

// Reads the whole file in 8 KiB pieces. An empty file is no error here; it fails later, when the
// empty text is parsed as JSON.
Result<std::string> read_text_file(const std::filesystem::path& file) {
  auto fail = [](int err) {
    return Error(std::string("Failed to read .qvkey file: ") + std::strerror(err));
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno. A directory ends up here: it opens
      // read-only but cannot be read.
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return Error("Failed to read .qvkey file: the file is not UTF-8 text");
  return text;
}

}  // namespace

Result<EvpPkey> parse_rsa_public_key_pem(std::string_view pem_text) {
  const std::string text = trim_white_space(pem_text);
  if (text.empty()) return Error("Encryption key file contains an empty publicKeyPem");
  auto block = read_single_pem_block(text);
  if (!block) return block.error();
  auto key = decode_public_key(*block);
  if (!key) return key.error();
  // The size is the modulus in whole bytes: a 1024-bit key gives 128, so 8 * 128 = 1024 and it is
  // refused, while 256 bytes give exactly 2048 and pass.
  const int bits = 8 * EVP_PKEY_get_size(key->get());
  if (bits < static_cast<int>(kMinRsaBits)) {
    return Error("RSA public key is too short (" + std::to_string(bits) +
                 " bits); minimum 2048 bits required");
  }
  return key;
}

Result<EncryptionKeyRecord> import_encryption_profile(std::string_view qvkey_text) {
  Json j;
  try {
    j = Json::parse(qvkey_text);
  } catch (const Json::exception& e) {
    return Error(kInvalidStructure, e.what());
  }
  if (!j.is_object()) return Error(kInvalidStructure, "the text is not a JSON object");

  // names, m and the binding below share one order; changing one alone would put a value into the
  // wrong field. A type error in any of the six is reported before a missing keyId, and a JSON
  // null counts as a wrong type.
  std::optional<std::string> m[6];
  const char* names[6] = {"keyId", "orgId", "orgName", "label", "source", "publicKeyPem"};
  for (int i = 0; i < 6; ++i) {
    auto r = string_member(j, names[i]);
    if (!r) return r.error();
    m[i] = std::move(*r);
  }
  const auto& [key_id, org_id, org_name, label, source, pem] = m;
  if (!key_id) return Error(kInvalidStructure, "keyId is missing");
  if (!pem) return Error(kInvalidStructure, "publicKeyPem is missing");

  EncryptionKeyRecord rec;
  rec.key_id = trim_white_space(*key_id);
  // A keyId that is present but blank gets here; an absent one was refused above.
  if (rec.key_id.empty()) return Error(".qvkey file is missing keyId");
  // The parsed key only serves to validate the text and is dropped at once; the record keeps the
  // PEM text.
  if (auto key = parse_rsa_public_key_pem(*pem); !key) return key.error();
  rec.org_id = trim_white_space(org_id.value_or(""));
  rec.org_name = trim_white_space(org_name.value_or(""));
  rec.label = trim_white_space(label.value_or(""));
  if (rec.label.empty()) {
    // With orgName Org and keyId k1 the label becomes "Org (k1)"; without orgName it is "k1".
    rec.label = rec.org_name.empty() ? rec.key_id : rec.org_name + " (" + rec.key_id + ")";
  }
  rec.source = trim_white_space(source.value_or(""));
  if (rec.source.empty()) rec.source = "quorvane";
  rec.public_key_pem = trim_white_space(*pem);
  rec.imported_at = now_rfc3339();
  return rec;
}

// The members are filled by position, so this order must follow the declaration of
// EncryptionKeySummary.
EncryptionKeySummary summarize_encryption_key(const EncryptionKeyRecord& r) {
  return EncryptionKeySummary{r.key_id, r.org_id, r.org_name, r.label, r.source, r.imported_at};
}

Result<EncryptionKeySummary> import_encryption_key_file(db::Database& db,
                                                        const std::filesystem::path& file) {
  auto text = read_text_file(file);
  if (!text) return text.error();
  auto record = import_encryption_profile(*text);
  if (!record) return record.error();
  // Reached only with a validated record, so a bad file leaves an existing profile untouched.
  if (auto stored = db::upsert_encryption_key(db, *record); !stored) return stored.error();
  return summarize_encryption_key(*record);
}

Result<void> remove_encryption_key(db::Database& db, const std::string& key_id) {
  return db::delete_encryption_key(db, key_id);
}

}  // namespace qv

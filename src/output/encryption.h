// Encryption profiles (.qvkey) and encrypted booklet files (.qvenc).
//
// A profile carries a receiving organisation's RSA public key (at least 2048 bits). An
// encrypted booklet is the booklet PDF sealed with AES-256-GCM under a fresh 32-byte data key
// (DEK) and 12-byte nonce, the DEK wrapped with RSAES-OAEP (SHA-256, MGF1-SHA-256, empty
// label) for the profile's key. The station keeps no key that could open the file.
//
// File layout: "QVS1", the header length H as 16-bit big-endian, H bytes of compact JSON
// header, the ciphertext (as long as the PDF), then the 16-byte GCM tag.
//
// Every function here is thread-safe and keeps no state between calls; key material lives in
// SecretBytes and is wiped when it goes away.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/result.h"
#include "db/store.h"
#include "output/pdf_writer.h"
#include "output/booklet_file.h"

namespace qv {

inline constexpr std::string_view kQvencMagic = "QVS1";
inline constexpr std::size_t kQvencPrefixSize = 6;  // magic and header length
inline constexpr std::size_t kQvencMaxHeaderSize = 65535;
inline constexpr std::size_t kDekSize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr int kQvencVersion = 1;
inline constexpr std::string_view kQvencAlg = "RSA-OAEP-256+AES-256-GCM";
inline constexpr std::size_t kMinRsaBits = 2048;

// Owning handles for OpenSSL objects: unique_ptr with the object's own free function.
template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, OpenSslFree<&EVP_PKEY_free>>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<&EVP_PKEY_CTX_free>>;
using EvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<&EVP_CIPHER_CTX_free>>;

// A buffer of key material, zero-filled at first and wiped with OPENSSL_cleanse when it goes
// away or is assigned over. Move-only; a moved-from buffer is empty.
class SecretBytes {
 public:
  explicit SecretBytes(std::size_t size = 0) : bytes_(size, 0) {}
  ~SecretBytes() { wipe(); }
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    wipe();
    bytes_ = std::move(other.bytes_);
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // A copy of `text`, which is wiped.
  static SecretBytes take(std::string& text);

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  void wipe();
  std::vector<unsigned char> bytes_;
};

// The RSA public key of a "PUBLIC KEY" (SubjectPublicKeyInfo, rsaEncryption) or "RSA PUBLIC
// KEY" (PKCS #1) PEM block, after trimming. Errors: "Encryption key file contains an empty
// publicKeyPem", "Invalid RSA public key PEM in .qvkey file" (the OpenSSL reason as cause), or
// "RSA public key is too short ({} bits); minimum 2048 bits required" where the size is the
// modulus length in whole bytes times 8.
Result<EvpPkey> parse_rsa_public_key_pem(std::string_view pem_text);

// The profile record of a .qvkey file's text: members trimmed, label and source defaulted,
// the key validated, imported_at set to now. Errors: "Invalid .qvkey JSON structure" (malformed
// JSON, not an object, a member that is not a string, keyId or publicKeyPem missing), ".qvkey
// file is missing keyId", and the errors of parse_rsa_public_key_pem. Unknown members are
// ignored.
Result<EncryptionKeyRecord> import_encryption_profile(std::string_view qvkey_text);

// The record without its key.
EncryptionKeySummary summarize_encryption_key(const EncryptionKeyRecord& record);

// Command `import_encryption_key_file`: reads the file, imports it and stores it, replacing a
// profile with the same key id. Errors: "Failed to read .qvkey file: {}" with the system's
// reason, the import errors, the store's error. The list command is db::list_encryption_keys.
Result<EncryptionKeySummary> import_encryption_key_file(db::Database& db,
                                                        const std::filesystem::path& file);

// Command `remove_encryption_key`: deletes the profile with exactly this id (not trimmed);
// an unknown id is not an error.
Result<void> remove_encryption_key(db::Database& db, const std::string& key_id);

// Sets an RSA encryption or decryption context to RSAES-OAEP with SHA-256 as hash and in
// MGF1 and an empty label. Fails with the OpenSSL reason as cause.
Result<void> use_oaep_sha256(EVP_PKEY_CTX& ctx);

// The bytes of a whole .qvenc file holding `pdf` for `profile`, with `orig_file_name` in the
// header. Errors: those of parse_rsa_public_key_pem, "RSA-OAEP-256 DEK wrapping failed",
// "AES-256-GCM encryption failed: {}", "failed to serialize .qvenc header" (text that is not
// UTF-8), ".qvenc JSON header exceeds 65535 bytes", and a failing random source.
Result<std::string> encrypt_booklet_bytes(std::string_view pdf, const EncryptionKeyRecord& profile,
                                          std::string_view orig_file_name);

// Builds the booklet PDF of `pages` (build_booklet_pdf, taking the `prepared` images), encrypts it for `profile` with
// "{stem}.pdf" as origFileName, and writes the file into `folder` (created with its parents
// first) as choose_booklet_path(folder, stem, ".qvenc", HHMMSS of `now` in UTC) picks it,
// through a temporary file renamed into place; stem = sanitize_file_stem(identifier). Returns
// the path, the SHA-256 of the whole file and its size. Fails with "failed to create output dir
// {folder}", build_booklet_pdf's errors unchanged, the errors of encrypt_booklet_bytes, or
// "failed to write encrypted sheet {path}" (nothing is left at the path then).
Result<BookletFile> write_encrypted_booklet(const std::vector<std::filesystem::path>& pages,
                                            const std::filesystem::path& folder,
                                            std::string_view identifier, std::uint32_t jpeg_dpi,
                                            std::uint8_t jpeg_quality,
                                            const EncryptionKeyRecord& profile,
                                            std::chrono::system_clock::time_point now,
                                            const BeforeBookletWrite& before_write = {},
                                            const PreparedPages& prepared = {});

// As above at the current time.
Result<BookletFile> write_encrypted_booklet(const std::vector<std::filesystem::path>& pages,
                                            const std::filesystem::path& folder,
                                            std::string_view identifier, std::uint32_t jpeg_dpi,
                                            std::uint8_t jpeg_quality,
                                            const EncryptionKeyRecord& profile);

}  // namespace qv

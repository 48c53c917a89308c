// Encrypted booklets: sealing a booklet PDF into the .qvenc layout and writing the file.

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>

#include "core/base64.h"
#include "core/digest.h"
#include "core/records_json.h"
#include "output/atomic_file.h"
#include "output/encryption.h"
#include "output/file_stem.h"
#include "output/openssl_error.h"
#include "output/pdf_writer.h"

namespace qv {

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away.
void SecretBytes::wipe() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// Moves a secret out of an ordinary string: the bytes are copied, then the source is overwritten
// before clear(), which by itself would only reset the length and leave them in memory.
SecretBytes SecretBytes::take(std::string& text) {
  SecretBytes out(text.size());
  std::copy(text.begin(), text.end(), out.data());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  return out;
}

// `ctx` must already be initialised for encryption or decryption. The padding is set first,
// because the two digest settings apply only to OAEP. The MGF1 digest is named as well, so that
// both sides use the same pair.
Result<void> use_oaep_sha256(EVP_PKEY_CTX& ctx) {
  if (EVP_PKEY_CTX_set_rsa_padding(&ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(&ctx, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(&ctx, EVP_sha256()) <= 0) {
    return openssl_error("cannot set RSA-OAEP with SHA-256");
  }
  return {};
}

namespace {

constexpr const char* kWrapFailed = "RSA-OAEP-256 DEK wrapping failed";

// The DEK encrypted for `key` with RSAES-OAEP-SHA-256; as long as the key's modulus.
Result<std::string> wrap_dek(EVP_PKEY& key, const SecretBytes& dek) {
  clear_openssl_errors();
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, &key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) return openssl_error(kWrapFailed);
  if (auto r = use_oaep_sha256(*ctx); !r) return r.error().wrap(kWrapFailed);
  size_t len = 0;
  // With a null output this call only reports the space needed, such as 256 bytes for a 2048-bit
  // key. The second call encrypts and sets `len` to the length really written.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, dek.data(), dek.size()) <= 0) {
    return openssl_error(kWrapFailed);
  }
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, dek.data(),
                       dek.size()) <= 0) {
    return openssl_error(kWrapFailed);
  }
  out.resize(len);
  return out;
}

// Falls back to `step` when OpenSSL queued no message, as when a call succeeds but writes an
// unexpected number of bytes.
Error gcm_error(const char* step) {
  std::string why = take_openssl_errors();
  return Error(std::string("AES-256-GCM encryption failed: ") + (why.empty() ? step : why));
}

// `plain` sealed with AES-256-GCM and no additional data: ciphertext then the 16-byte tag.
Result<std::string> seal_gcm(std::string_view plain, const SecretBytes& dek,
                             const SecretBytes& nonce) {
  clear_openssl_errors();
  EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return gcm_error("no cipher context");
  // The cipher is selected first without a key, because the nonce length has to be set before the
  // nonce itself is passed in.
  if (EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex2(ctx.get(), nullptr, dek.data(), nonce.data(), nullptr) != 1) {
    return gcm_error("cipher set-up");
  }
  // One buffer holds the ciphertext and the tag behind it, so 1000 bytes of input give 1016.
  std::string out(plain.size() + kGcmTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(plain.data());
  size_t done = 0;
  constexpr size_t kChunk = size_t{1} << 30;  // EVP_EncryptUpdate takes an int length
  // An input of 2.5 GiB takes three rounds, of 1, 1 and 0.5 GiB. An empty input skips the loop and
  // yields the tag alone.
  while (done < plain.size()) {
    const int n = static_cast<int>(std::min(kChunk, plain.size() - done));
    int written = 0;
    // GCM works as a stream cipher, so each update must put out exactly as many bytes as it took
    // in; `done` relies on this for both buffers.
    if (EVP_EncryptUpdate(ctx.get(), dst + done, &written, src + done, n) != 1 || written != n) {
      return gcm_error("encryption step");
    }
    done += static_cast<size_t>(n);
  }
  int tail = 0;
  // The tag can be read only after the final step, which itself adds no bytes in GCM. `done` now
  // equals plain.size(), so the tag lands in the spare bytes at the end.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + done, &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          dst + done) != 1) {
    return gcm_error("tag");
  }
  return out;
}

std::string b64(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

// Seals the PDF with a one-time AES key, wraps that key for the profile's RSA key, and joins
// prefix, JSON header and sealed bytes. The public key is parsed first, so a bad profile fails
// before any hashing or encryption.
Result<std::string> encrypt_booklet_bytes(std::string_view pdf, const EncryptionKeyRecord& profile,
                                          std::string_view orig_file_name) {
  auto key = parse_rsa_public_key_pem(profile.public_key_pem);
  if (!key) return key.error();
  // This digest covers the PDF before sealing, so it differs from BookletFile::sha256, which
  // covers the bytes written to disk.
  const std::string sha256_plain = sha256_hex(pdf);

  SecretBytes dek(kDekSize);
  SecretBytes nonce(kGcmNonceSize);
  clear_openssl_errors();
  // Key and nonce are drawn anew on each call, because GCM breaks down if a nonce repeats under
  // one key. The key comes from OpenSSL's private generator; the nonce is no secret and is stored
  // in the header.
  if (RAND_priv_bytes(dek.data(), static_cast<int>(dek.size())) != 1 ||
      RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return openssl_error("failed to draw random bytes");
  }
  auto wrapped = wrap_dek(**key, dek);
  if (!wrapped) return wrapped.error();
  auto sealed = seal_gcm(pdf, dek, nonce);
  if (!sealed) return sealed.error();

  Json header;
  header["version"] = kQvencVersion;
  header["keyId"] = profile.key_id;
  header["orgId"] = profile.org_id;
  header["alg"] = kQvencAlg;
  header["wrappedKeyB64"] = b64(*wrapped);
  header["ivB64"] = b64(nonce.view());
  header["origFileName"] = std::string(orig_file_name);
  header["sha256Plain"] = sha256_plain;
  std::string text;
  // dump() can throw, for instance on a string that is not valid UTF-8; the exception becomes an
  // Error here so that callers see only results.
  try {
    text = header.dump();
  } catch (const Json::exception& e) {
    return Error("failed to serialize .qvenc header", e.what());
  }
  // The length has to fit the two bytes written below.
  if (text.size() > kQvencMaxHeaderSize) return Error(".qvenc JSON header exceeds 65535 bytes");

  std::string file;
  file.reserve(kQvencPrefixSize + text.size() + sealed->size());
  file.append(kQvencMagic);
  // High byte first: a header of 600 bytes, 0x0258, is stored as 0x02 then 0x58.
  file.push_back(static_cast<char>(text.size() >> 8));
  file.push_back(static_cast<char>(text.size() & 0xff));
  file.append(text);
  // The sealed bytes run to the end of the file, so their length is not stored.
  file.append(*sealed);
  return file;
}

Result<BookletFile> write_encrypted_booklet(const std::vector<std::filesystem::path>& pages,
                                            const std::filesystem::path& folder,
                                            std::string_view identifier, std::uint32_t jpeg_dpi,
                                            std::uint8_t jpeg_quality,
                                            const EncryptionKeyRecord& profile,
                                            std::chrono::system_clock::time_point now,
                                            const BeforeBookletWrite& before_write,
                                            const PreparedPages& prepared) {
  std::error_code ec;
  // A folder that already exists is not an error.
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error("failed to create output dir " + folder.string(), ec.message());

  auto pdf = build_booklet_pdf(pages, jpeg_dpi, jpeg_quality, prepared);
  if (!pdf) return pdf.error();
  const std::string stem = booklet_file_stem(identifier, now);
  // The header records the name with ".pdf", while the file itself is stored under ".qvenc". Only
  // the sealed bytes are handed on to be stored.
  auto sealed = encrypt_booklet_bytes(*pdf, profile, stem + ".pdf");
  if (!sealed) return sealed.error();
  return store_booklet_file(folder, stem, ".qvenc", *sealed, now,
                            "failed to write encrypted sheet", before_write);
}

// For callers with no journal to keep: uses the current time and leaves the callback and the
// prepared pages at their defaults.
Result<BookletFile> write_encrypted_booklet(const std::vector<std::filesystem::path>& pages,
                                            const std::filesystem::path& folder,
                                            std::string_view identifier, std::uint32_t jpeg_dpi,
                                            std::uint8_t jpeg_quality,
                                            const EncryptionKeyRecord& profile) {
  return write_encrypted_booklet(pages, folder, identifier, jpeg_dpi, jpeg_quality, profile,
                                 std::chrono::system_clock::now());
}

}  // namespace qv

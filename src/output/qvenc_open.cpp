// Opening an encrypted booklet: the reading side of the .qvenc layout, for the `qvenc` tool.

#include <openssl/pem.h>

#include <algorithm>

#include "core/base64.h"
#include "output/openssl_error.h"
#include "output/qvenc_tool.h"

namespace qv::qvenc {

namespace {

using Bio = std::unique_ptr<BIO, OpenSslFree<&BIO_free>>;

// Standard Base64 with padding, refusing anything that does not re-encode to the same text.
std::optional<std::string> base64_decode_strict(std::string_view text) {
  // The size cap keeps the later cast to int in range. Empty text passes here, and callers test
  // the decoded length themselves.
  if (text.size() % 4 != 0 || text.size() > (1u << 20)) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes. For "QQ==" it returns 3, and taking off
  // the two "=" leaves the single byte "A".
  const auto pad = static_cast<std::size_t>(
      std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '='));
  out.resize(static_cast<std::size_t>(n) - pad);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(out.data());
  // The decoder tolerates surrounding white space and stray bits in the last character. "QR=="
  // also decodes to "A" but encodes back as "QQ==", so it is refused.
  if (base64_encode(bytes, out.size()) != text) return std::nullopt;
  return out;
}

// Upper case is refused because run_decrypt compares the digest as text.
bool is_lower_hex_digest(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Given to the PEM reader in place of OpenSSL's default callback, which would ask for a password
// on the terminal. Returning -1 makes an encrypted key fail at once.
int refuse_password(char*, int, int, void*) {
  return -1;
}

}  // namespace

Result<QvencParts> split_qvenc(std::string_view file) {
  if (file.size() < kQvencMagic.size() || file.substr(0, kQvencMagic.size()) != kQvencMagic) {
    return Error("not a .qvenc file: it does not start with \"QVS1\"");
  }
  if (file.size() < kQvencPrefixSize) return Error("the file is truncated inside its prefix");
  // The header length is two bytes, high byte first: 0x01 0x2C means 300. It cannot exceed 65535,
  // so the sum below does not overflow.
  const std::size_t h =
      (static_cast<unsigned char>(file[4]) << 8) | static_cast<unsigned char>(file[5]);
  // Passing this test means that sealed holds at least a whole tag, which open_sealed relies on
  // when it subtracts the tag size. Exactly a tag and no ciphertext is accepted.
  if (file.size() < kQvencPrefixSize + h + kGcmTagSize) {
    return Error("the file is truncated: " + std::to_string(file.size()) + " bytes cannot hold a " +
                 std::to_string(h) + "-byte header and a 16-byte tag");
  }
  QvencParts parts;
  parts.header_text = file.substr(kQvencPrefixSize, h);
  parts.sealed = file.substr(kQvencPrefixSize + h);
  try {
    parts.header = nlohmann::ordered_json::parse(parts.header_text);
  } catch (const nlohmann::json::exception& e) {
    return Error("the header is not valid JSON (" + std::string(e.what()) + ")");
  }
  const auto& j = parts.header;
  if (!j.is_object()) return Error("the header is not a JSON object");
  const auto version = j.find("version");
  if (version == j.end() || !version->is_number_integer()) {
    return Error("the header has no integer \"version\"");
  }
  if (*version != kQvencVersion) return Error("unsupported .qvenc version " + version->dump());
  // Checked before any lookup by name, because operator[] on a const JSON object has no defined
  // result for a missing key. run_decrypt relies on this for sha256Plain too.
  for (const char* name :
       {"keyId", "orgId", "alg", "wrappedKeyB64", "ivB64", "origFileName", "sha256Plain"}) {
    const auto it = j.find(name);
    if (it == j.end() || !it->is_string()) {
      return Error(std::string("the header has no string \"") + name + "\"");
    }
  }
  if (j["alg"] != kQvencAlg) return Error("unsupported algorithm " + j["alg"].dump());
  auto wrapped = base64_decode_strict(j["wrappedKeyB64"].get_ref<const std::string&>());
  auto nonce = base64_decode_strict(j["ivB64"].get_ref<const std::string&>());
  if (!wrapped || wrapped->empty()) return Error("the header's wrappedKeyB64 is not Base64");
  // open_sealed tells the cipher to read exactly this many nonce bytes, so the length has to be
  // settled here.
  if (!nonce || nonce->size() != kGcmNonceSize) {
    return Error("the header's ivB64 is not the Base64 of 12 bytes");
  }
  if (!is_lower_hex_digest(j["sha256Plain"].get<std::string>())) {
    return Error("the header's sha256Plain is not 64 lower-case hexadecimal characters");
  }
  parts.wrapped_key = std::move(*wrapped);
  parts.nonce = std::move(*nonce);
  return parts;
}

Result<EvpPkey> parse_rsa_private_key_pem(std::string_view pem) {
  // OpenSSL's error queue belongs to the thread and keeps old entries. Emptying it first means
  // that whatever is found after a failure came from this call.
  clear_openssl_errors();
  // The BIO reads straight from the caller's memory without copying it, so pem must stay alive
  // until the key is parsed.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EvpPkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_password, nullptr)
                  : nullptr);
  if (!key) return openssl_error("not an unencrypted private key PEM");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Error("the private key is not RSA");
  return key;
}

Result<SecretBytes> unwrap_dek(EVP_PKEY& private_key, const QvencParts& parts) {
  constexpr const char* kFailed =
      "cannot unwrap the data key: the private key does not belong to this file's key id, or "
      "the wrapped key is damaged";
  clear_openssl_errors();
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, &private_key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) return openssl_error(kFailed);
  // The padding can be set only after decrypt_init, and it has to match the padding used when the
  // key was wrapped.
  if (auto r = use_oaep_sha256(*ctx); !r) return r.error().wrap(kFailed);
  const auto* in = reinterpret_cast<const unsigned char*>(parts.wrapped_key.data());
  std::size_t len = 0;
  // Without an output buffer the call only reports an upper bound for the length. The second call
  // sets len to the real one.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, parts.wrapped_key.size()) <= 0) {
    return openssl_error(kFailed);
  }
  SecretBytes dek(len);
  if (EVP_PKEY_decrypt(ctx.get(), dek.data(), &len, in, parts.wrapped_key.size()) <= 0) {
    return openssl_error(kFailed);
  }
  if (len != kDekSize) {
    return Error("the unwrapped data key is " + std::to_string(len) + " bytes, not 32");
  }
  // The first buffer is as large as that bound, so the key is copied into one of exactly its own
  // size.
  SecretBytes exact(kDekSize);
  std::copy_n(dek.data(), kDekSize, exact.data());
  return exact;
}

Result<std::string> open_sealed(const SecretBytes& dek, const QvencParts& parts) {
  constexpr const char* kFailed =
      "authentication failed: the encrypted booklet was changed or damaged";
  clear_openssl_errors();
  const std::size_t size = parts.sealed.size() - kGcmTagSize;
  const auto* src = reinterpret_cast<const unsigned char*>(parts.sealed.data());
  std::string plain(size, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  const auto* nonce = reinterpret_cast<const unsigned char*>(parts.nonce.data());
  // The cipher comes first, then the nonce length, then key and nonce, because the length must be
  // known before the nonce is read.
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex2(ctx.get(), nullptr, dek.data(), nonce, nullptr) != 1) {
    return openssl_error("cannot set up AES-256-GCM");
  }
  // EVP lengths are int, so the input goes in pieces of at most 1 GiB: 2.5 GiB takes two full
  // pieces and a half one.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  for (std::size_t done = 0; done < size;) {
    const int n = static_cast<int>(std::min(kChunk, size - done));
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), dst + done, &written, src + done, n) != 1) {
      return openssl_error(kFailed);
    }
    // GCM puts out as many bytes as it takes in, so one offset serves both buffers.
    done += static_cast<std::size_t>(n);
  }
  std::string tag(parts.sealed.substr(size));
  int tail = 0;
  // The tag must be set before the final call, which does the comparison. Until that succeeds the
  // plaintext is unauthenticated, so on failure it is wiped and not returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + size, &tail) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return openssl_error(kFailed);
  }
  return plain;
}

}  // namespace qv::qvenc

// The receiving organisation's tool `qvenc`: makes an RSA key pair with its .qvkey profile,
// shows the header of an encrypted booklet, and opens one with the private key.
//
// Each step of opening a file is its own function with its own exit code, so that the
// command line reports which check failed. Nothing here keeps state between calls; the
// private key and the data key are wiped when they go away.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "output/encryption.h"

namespace qv::qvenc {

// Exit codes of the tool, listed in its --help text.
enum Exit : int {
  kExitOk = 0,
  kExitUsage = 2,     // bad command line
  kExitFile = 3,      // a file could not be read or written
  kExitNotQvenc = 4,  // not a .qvenc file: magic, length, header or version
  kExitKey = 5,       // the private key is unusable or does not open this file's data key
  kExitTampered = 6,  // the ciphertext or its tag fails authentication
  kExitDigest = 7,    // the decrypted bytes do not match sha256Plain
};

// A .qvenc file split into its parts; the views point into the file's bytes.
struct QvencParts {
  nlohmann::ordered_json header;
  std::string_view header_text;
  std::string wrapped_key;  // decoded wrappedKeyB64
  std::string nonce;        // decoded ivB64, 12 bytes
  std::string_view sealed;  // ciphertext then the 16-byte tag
};

// Checks the magic, the header length, the header JSON (version 1, the algorithm, its
// members and their types, Base64 and the nonce length) and that a tag follows.
Result<QvencParts> split_qvenc(std::string_view file);

// The RSA private key of an unencrypted PEM block ("PRIVATE KEY" or "RSA PRIVATE KEY").
Result<EvpPkey> parse_rsa_private_key_pem(std::string_view pem);

// The data key, unwrapped with RSAES-OAEP-SHA-256; fails when the key does not match.
Result<SecretBytes> unwrap_dek(EVP_PKEY& private_key, const QvencParts& parts);

// The plaintext, authenticated by the GCM tag; fails on any changed byte.
Result<std::string> open_sealed(const SecretBytes& dek, const QvencParts& parts);

// A new key pair for an organisation.
struct KeygenOptions {
  std::string key_id;
  std::string org_id;
  std::string org_name;
  std::string label;
  std::filesystem::path out_dir;
  int bits = 3072;
};

struct KeygenFiles {
  std::filesystem::path private_key;  // "{keyId}.private.pem", PKCS #8, mode 0600
  std::filesystem::path profile;      // "{keyId}.qvkey"
};

// Creates `out_dir` if needed and writes both files; refuses to replace either. Fails with
// the system's reason; on failure neither file is left behind.
Result<KeygenFiles> generate_key_pair(const KeygenOptions& options);

// The --help text, exit codes included.
std::string usage_text();

// Runs the tool with `args` (after the program name), writing results to `out` and one-line
// "qvenc: " messages to `err`; returns the exit code.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qv::qvenc

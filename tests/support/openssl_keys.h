// RSA, RSA-PSS and EC keys and a certificate made by the openssl command line once for the
// whole test run (a shared fixture), read back as PEM text. Names: rsa1024, rsa2040, rsa2047,
// rsa2048, rsa3072 (private keys, each with NAME.spki, its public key), rsa2048.pkcs1 and
// rsa2048.trad (other forms of the same key), cert (a certificate for rsa2048), ec and pss
// (with .spki).
#pragma once

#include <filesystem>
#include <string>

namespace qv::test {

class OpensslKeys {
 public:
  // The keys, made on first use.
  static const OpensslKeys& get();

  std::string pem(const std::string& name) const;
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

 private:
  OpensslKeys();
  std::filesystem::path dir_;
};

}  // namespace qv::test

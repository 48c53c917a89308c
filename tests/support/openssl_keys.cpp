/*
 * Generates the key and certificate files with a series of openssl commands and hands them out by
 * name. get() builds the single OpensslKeys object, whose constructor passes make_keys to
 * shared_fixture() and keeps the resulting folder. pem() then reads files from that folder.
 */
#include "support/openssl_keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/shared_fixture.h"

namespace qv::test {

namespace {

void make_keys(const std::filesystem::path& dir) {
  auto openssl = [&dir](std::vector<std::string> args) {
    auto r =
        run("/usr/bin/openssl", ProcessOptions(args, {}, dir.string()), std::chrono::minutes(2));
    // ADD_FAILURE marks the test failed but does not stop it, so the remaining commands still run
    // and one early failure may bring several messages.
    if (r.exit_code != 0) ADD_FAILURE() << "openssl " << args[0] << " failed: " << r.err;
  };
  // This key has to come first, as the next four commands read it.
  openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "rsa2048"});
  openssl({"pkey", "-in", "rsa2048", "-pubout", "-out", "rsa2048.spki"});
  openssl({"rsa", "-in", "rsa2048", "-RSAPublicKey_out", "-out", "rsa2048.pkcs1"});
  openssl({"rsa", "-in", "rsa2048", "-traditional", "-out", "rsa2048.trad"});
  openssl({"req", "-x509", "-new", "-key", "rsa2048", "-subj", "/CN=qv-test", "-days", "1", "-out",
           "cert"});
  // Each size gives a pair of files: "2047" makes rsa2047 and rsa2047.spki.
  for (const char* bits : {"1024", "2040", "2047", "3072"}) {
    const std::string name = std::string("rsa") + bits;
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", std::string("rsa_keygen_bits:") + bits,
             "-out", name});
    openssl({"pkey", "-in", name, "-pubout", "-out", name + ".spki"});
  }
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ec"});
  openssl({"pkey", "-in", "ec", "-pubout", "-out", "ec.spki"});
  openssl({"genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "pss"});
  openssl({"pkey", "-in", "pss", "-pubout", "-out", "pss.spki"});
}

}  // namespace

OpensslKeys::OpensslKeys() : dir_(shared_fixture("openssl-keys-v1", make_keys)) {}

const OpensslKeys& OpensslKeys::get() {
  // The language guarantees that a local static is initialised once, even when several threads
  // make the first call together.
  static const OpensslKeys keys;
  return keys;
}

std::string OpensslKeys::pem(const std::string& name) const {
  return read_bytes(dir_ / name);
}

}  // namespace qv::test

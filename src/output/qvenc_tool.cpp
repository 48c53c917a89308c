// The `qvenc` tool: key pair generation and the command line.

#include "output/qvenc_tool.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <set>

#include "core/digest.h"
#include "core/ids.h"
#include "core/text.h"
#include "output/atomic_file.h"
#include "output/openssl_error.h"

namespace qv::qvenc {

namespace {

namespace fs = std::filesystem;
using Bio = std::unique_ptr<BIO, OpenSslFree<&BIO_free>>;

std::string errno_text(int err) {
  return std::strerror(err);
}

// Key ids become file names: letters, digits, ".", "_" and "-", not starting with ".".
bool is_safe_key_id(std::string_view id) {
  // Refusing a leading dot also rules out "." and "..", and the allowed characters include no
  // slash, so the name stays inside the output folder.
  if (id.empty() || id.size() > 120 || id.front() == '.') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Writes `bytes` to a new file at `path` with exactly `mode`, never replacing an entry:
// a temporary file in the same folder is written, flushed and then hard-linked into place.
Result<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // The temporary name shares the folder because a hard link cannot cross file systems.
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + "." + new_id());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error("cannot create " + tmp.string(), errno_text(errno));
  // The umask may have removed bits when the file was created: 0644 under umask 077 starts as
  // 0600. fchmod puts the exact mode back.
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
  // write may accept only part of the data, so the rest is offered again. After EINTR neither
  // branch below applies and the same bytes are retried.
  for (std::string_view rest = bytes; err == 0 && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the link, so the final name does not appear ahead of its contents.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // close stands first in the condition so that it runs even after an error, while the earliest
  // error is the one kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  // link fails when path already exists, where rename would replace it. The temporary name is
  // removed in either case.
  if (err == 0 && ::link(tmp.c_str(), path.c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  if (err != 0) return Error("cannot write " + path.string(), errno_text(err));
  return {};
}

// The null cipher makes the private PEM unencrypted. Failure is an empty string, which
// generate_key_pair tests for.
std::string pem_of(EVP_PKEY& key, bool private_part) {
  Bio bio(BIO_new(BIO_s_mem()));
  const int ok = private_part ? PEM_write_bio_PrivateKey(bio.get(), &key, nullptr, nullptr, 0,
                                                         nullptr, nullptr)
                              : PEM_write_bio_PUBKEY(bio.get(), &key);
  if (ok != 1) return {};
  char* data = nullptr;
  // data points into memory owned by the BIO, so the text is copied before the BIO is freed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The whole file. Sized up front and read through a buffer that is wiped afterwards, so
// that no stray copy of a private key is left in memory.
Result<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The reason goes into the message itself, not into a separate cause, because the commands print
  // only the message of a read error.
  if (fd < 0) return Error("cannot read " + path.string() + ": " + errno_text(errno));
  std::string bytes;
  struct stat st {};
  // Growing the string while reading would free earlier buffers with their contents still in them.
  // Reserving the file's size avoids that.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  // A plain memset before the buffer goes out of scope could be optimized away, and
  // OPENSSL_cleanse is not.
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  if (err != 0) return Error("cannot read " + path.string() + ": " + errno_text(err));
  return bytes;
}

}  // namespace

Result<KeygenFiles> generate_key_pair(const KeygenOptions& o) {
  if (!is_safe_key_id(o.key_id)) return Error("key id \"" + o.key_id + "\" cannot name a file");
  KeygenFiles files{o.out_dir / (o.key_id + ".private.pem"), o.out_dir / (o.key_id + ".qvkey")};
  std::error_code ec;
  fs::create_directories(o.out_dir, ec);
  if (ec) return Error("cannot create " + o.out_dir.string(), ec.message());
  for (const auto& p : {files.private_key, files.profile}) {
    // symlink_status does not follow links, so a dangling link also counts as existing. This check
    // spares a pointless key generation, and the link in write_new_file still decides if a file
    // turns up in between.
    if (fs::exists(fs::symlink_status(p, ec))) return Error(p.string() + " exists already");
  }
  clear_openssl_errors();
  // The bit count is a variadic argument that OpenSSL reads as size_t, so the cast is required.
  EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(o.bits)));
  if (!key) return openssl_error("RSA key generation failed");
  std::string private_text = pem_of(*key, true);
  const SecretBytes private_pem = SecretBytes::take(private_text);
  const std::string public_pem = pem_of(*key, false);
  if (private_pem.size() == 0 || public_pem.empty()) return openssl_error("PEM encoding failed");

  nlohmann::ordered_json profile;
  profile["keyId"] = o.key_id;
  profile["orgId"] = o.org_id;
  profile["orgName"] = o.org_name;
  profile["label"] = o.label;
  profile["publicKeyPem"] = public_pem;
  std::string profile_text;
  // dump throws on text that is not UTF-8. Building the profile before either write means that a
  // bad label leaves no key file behind.
  try {
    profile_text = profile.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return Error("the profile text is not UTF-8", e.what());
  }
  if (auto r = write_new_file(files.private_key, private_pem.view(), 0600); !r) return r.error();
  if (auto r = write_new_file(files.profile, profile_text, 0644); !r) {
    // Without its profile the private key is of no use and would block another attempt with the
    // same id, so it is removed. The error returned is still the one from the profile.
    fs::remove(files.private_key, ec);
    return r.error();
  }
  return files;
}

// Kept by hand: it has to agree with the option table in run and with the exit codes the commands
// return.
std::string usage_text() {
  return R"(Usage:
  qvenc keygen --key-id ID [--org-id ID] [--org-name NAME] [--label TEXT] --out DIR
      Makes an RSA-3072 key pair: DIR/ID.private.pem (PKCS #8, mode 0600; keep it secret)
      and DIR/ID.qvkey, the encryption profile to import into the scanning station.
  qvenc decrypt FILE.qvenc --key PRIVATE.pem --out FILE.pdf
      Opens an encrypted booklet. The output is written only when every check passes.
  qvenc info FILE.qvenc
      Prints the header of an encrypted booklet as JSON.
  qvenc --help

Exit codes:
  0  success
  2  bad command line
  3  a file could not be read or written
  4  not a .qvenc file (magic, length, header or version)
  5  the private key is unusable or does not belong to the file
  6  authentication failed: the file was changed or damaged
  7  the decrypted booklet does not match the header's sha256Plain
)";
}

namespace {

// Option keys keep their dashes, as in "--out".
struct Args {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

// `args` after the command name; every option takes one value.
Result<Args> parse_args(const std::vector<std::string>& args, const std::set<std::string>& known) {
  Args out;
  // Index 0 is the command name. For decrypt a.qvenc --key k.pem, a.qvenc becomes positional and
  // "--key" maps to k.pem.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("-")) {
      out.positional.push_back(a);
      continue;
    }
    if (!known.contains(a)) return Error("unknown option " + a + " for " + args[0]);
    if (i + 1 == args.size()) return Error("option " + a + " needs a value");
    // The next argument is taken as the value even if it starts with a dash. emplace does not
    // overwrite, so a repeated option shows up as a failed insertion.
    if (!out.options.emplace(a, args[++i]).second) return Error("option " + a + " given twice");
  }
  return out;
}

struct Failure {
  int code;
  std::string message;
};
using Outcome = std::optional<Failure>;  // none: success

Outcome run_keygen(const Args& a, std::ostream& out) {
  if (!a.positional.empty()) return Failure{kExitUsage, "unexpected argument " + a.positional[0]};
  if (!a.options.contains("--key-id") || !a.options.contains("--out")) {
    return Failure{kExitUsage, "keygen needs --key-id and --out"};
  }
  // An option that was not given reads as an empty string, so the optional texts need no further
  // checks.
  auto get = [&](const char* name) {
    const auto it = a.options.find(name);
    return it == a.options.end() ? std::string() : trim_white_space(it->second);
  };
  // The values follow the field order of KeygenOptions. The output folder is taken untrimmed,
  // since spaces can belong to a path.
  KeygenOptions o{get("--key-id"), get("--org-id"), get("--org-name"), get("--label"),
                  a.options.at("--out")};
  // generate_key_pair makes the same test, but its errors leave with the file exit code. Testing
  // here reports a bad id as a usage error.
  if (!is_safe_key_id(o.key_id)) {
    return Failure{kExitUsage,
                   "--key-id may hold only letters, digits, \".\", \"_\" and \"-\", and may not "
                   "start with \".\""};
  }
  auto files = generate_key_pair(o);
  if (!files) return Failure{kExitFile, files.error().full_text()};
  out << "private key: " << files->private_key.string() << "\n"
      << "profile:     " << files->profile.string() << "\n";
  return std::nullopt;
}

// Each stage has its own exit code, so the order decides which problem is reported: an unreadable
// booklet comes before a bad layout, and both come before anything about the key.
Outcome run_decrypt(const Args& a) {
  if (a.positional.size() != 1 || !a.options.contains("--key") || !a.options.contains("--out")) {
    return Failure{kExitUsage, "decrypt needs one FILE.qvenc, --key and --out"};
  }
  const std::string& in = a.positional[0];
  auto file = read_file(in);
  if (!file) return Failure{kExitFile, file.error().message};
  auto parts = split_qvenc(*file);
  if (!parts) return Failure{kExitNotQvenc, in + ": " + parts.error().message};
  auto pem = read_file(a.options.at("--key"));
  if (!pem) return Failure{kExitFile, pem.error().message};
  const SecretBytes pem_text = SecretBytes::take(*pem);
  auto key = parse_rsa_private_key_pem(pem_text.view());
  if (!key) return Failure{kExitKey, a.options.at("--key") + ": " + key.error().message};
  auto dek = unwrap_dek(**key, *parts);
  if (!dek) return Failure{kExitKey, in + ": " + dek.error().message};
  auto plain = open_sealed(*dek, *parts);
  if (!plain) return Failure{kExitTampered, in + ": " + plain.error().message};
  // Reached only after the tag has matched, so a difference here means that the header's digest
  // does not describe the sealed booklet.
  if (sha256_hex(*plain) != parts->header["sha256Plain"]) {
    return Failure{kExitDigest, in + ": the decrypted booklet does not match sha256Plain"};
  }
  const std::string& dest = a.options.at("--out");
  // Writing comes last, so a failed check leaves the destination untouched.
  if (auto w = write_file_atomically(dest, *plain); !w) {
    return Failure{kExitFile, "cannot write " + dest + ": " + w.error().message};
  }
  return std::nullopt;
}

Outcome run_info(const Args& a, std::ostream& out) {
  if (a.positional.size() != 1) return Failure{kExitUsage, "info needs one FILE.qvenc"};
  auto file = read_file(a.positional[0]);
  if (!file) return Failure{kExitFile, file.error().message};
  auto parts = split_qvenc(*file);
  if (!parts) return Failure{kExitNotQvenc, a.positional[0] + ": " + parts.error().message};
  // This is the parsed header printed again with indentation, not its original bytes. No key is
  // used and the tag is not checked.
  out << parts->header.dump(2) << "\n";
  return std::nullopt;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  for (const auto& a : args) {
    // Help wins wherever it stands, even after a command or in the place of an option's value,
    // because this runs before any parsing.
    if (a == "--help" || a == "-h") {
      out << usage_text();
      return kExitOk;
    }
  }
  // The sets list what parse_args accepts for each command. The last branch below runs info for
  // whatever is left, so a new entry here also needs a branch of its own.
  const std::map<std::string, std::set<std::string>> commands = {
      {"keygen", {"--key-id", "--org-id", "--org-name", "--label", "--out"}},
      {"decrypt", {"--key", "--out"}},
      {"info", {}}};
  Outcome failure;
  // args[0] is read only when there is one, and an empty command line takes the same path as an
  // unknown command.
  const auto command = args.empty() ? commands.end() : commands.find(args[0]);
  if (command == commands.end()) {
    failure = Failure{kExitUsage, args.empty() ? "missing command (keygen, decrypt or info)"
                                               : "unknown command " + args[0]};
  } else if (auto parsed = parse_args(args, command->second); !parsed) {
    failure = Failure{kExitUsage, parsed.error().message};
  } else if (command->first == "keygen") {
    failure = run_keygen(*parsed, out);
  } else if (command->first == "decrypt") {
    failure = run_decrypt(*parsed);
  } else {
    failure = run_info(*parsed, out);
  }
  if (!failure) return kExitOk;
  // Failures go to err, so out carries nothing but results and can be piped.
  err << "qvenc: " << failure->message;
  if (failure->code == kExitUsage) err << " (see qvenc --help)";
  err << "\n";
  return failure->code;
}

}  // namespace qv::qvenc

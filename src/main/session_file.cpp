/*
 * Creates the bridge token and writes or removes the file that announces it. The process id stored
 * on writing is what removal later compares with its own, so both must run in the same process.
 */
#include "main/session_file.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "output/atomic_file.h"

namespace qv {

namespace fs = std::filesystem;

std::string new_session_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::fprintf(stderr, "system random source unavailable for the session token\n");
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    // High half first, so the byte 0xa7 becomes "a7" and 32 bytes give 64 characters.
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0f]);
  }
  return token;
}

Result<void> write_session_file(const fs::path& data_dir, const std::string& url,
                                const std::string& token) {
  nlohmann::ordered_json doc;
  doc["url"] = url;
  doc["token"] = token;
  doc["pid"] = static_cast<long long>(::getpid());
  const auto written = write_file_atomically(data_dir / kSessionFileName, doc.dump() + "\n",
                                             fs::perms::owner_read | fs::perms::owner_write);
  if (!written) return Error("failed to write session file", written.error().full_text());
  return {};
}

void remove_session_file(const fs::path& data_dir) {
  const fs::path path = data_dir / kSessionFileName;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  in.close();
  // With exceptions off, broken text gives a discarded value, which is not an object, so the next
  // check covers it too.
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;
  const auto pid = doc.find("pid");
  // The type is tested before get(), which would throw on a "pid" holding text.
  if (pid == doc.end() || !pid->is_number_integer() ||
      pid->get<long long>() != static_cast<long long>(::getpid())) {
    return;
  }
  // The error_code overload keeps a failed removal from throwing.
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace qv

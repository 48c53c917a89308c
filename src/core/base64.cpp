#include "core/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace qv {

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.resize(4 * ((size + 2) / 3));
  // EVP_EncodeBlock takes an int length: encode in chunks that are a multiple of 3 bytes.
  constexpr std::size_t kChunk = 3 * (std::size_t{1} << 28);
  std::size_t written = 0;
  for (std::size_t done = 0; done < size; done += kChunk) {
    const std::size_t n = std::min(kChunk, size - done);
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data()) + written, data + done, static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

}  // namespace qv

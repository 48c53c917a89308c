// Standard Base64 (RFC 4648, with padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

std::string base64_encode(const std::uint8_t* data, std::size_t size);

}  // namespace qv

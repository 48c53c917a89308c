// Ids and timestamps shared by every record of the station.
//
// new_id() gives the id of every batch, booklet and page; now_rfc3339() every stored time.
// Both are thread-safe. The *_from forms take the random bytes or the instant explicitly,
// so tests can fix them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

using Uuid = std::array<std::uint8_t, 16>;
using SysNanos = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A fresh random version-4 UUID: 36 lower-case characters, 8-4-4-4-12.
// Aborts the process if the system's random source cannot be read.
std::string new_id();

// Sets the version (4) and variant (10xx) bits of `bytes` and writes the UUID text.
std::string uuid_text_from(Uuid bytes);

// The current UTC time as RFC 3339 text, for example "2026-12-13T09:53:55.123456789+00:00".
std::string now_rfc3339();

// RFC 3339 text of `t` in UTC with the offset "+00:00" (never "Z"). The seconds carry a
// fraction only when it is not zero, with 3, 6 or 9 digits, the fewest that show it exactly.
// For years 0000-9999 the plain text order of these values is their time order.
std::string rfc3339_from(SysNanos t);

// Whole seconds since the epoch of an RFC 3339 date-time ("2025-01-15T09:05:07.5+00:00",
// "…Z"); none when it does not parse. A fraction of a second is dropped.
std::optional<std::int64_t> rfc3339_seconds(std::string_view s);

}  // namespace qv

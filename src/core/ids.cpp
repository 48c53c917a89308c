/*
 * Makes random version 4 UUID texts and converts between UTC times and RFC 3339 text. The random
 * bytes come from the kernel, and the process aborts when they cannot be had. Formatting keeps the
 * nanoseconds and writes a zero offset. Parsing moves one shared position from left to right,
 * accepts other offsets too, and gives whole seconds since the Unix epoch, or nullopt for text
 * that does not fit.
 */
#include "core/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv {

namespace {

void fill_random(std::uint8_t* out, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    // May deliver fewer bytes than asked for, so the loop continues from what is already filled.
    ssize_t n = getrandom(out + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a random source no id can be trusted to be unique; going on would risk
      // two booklets sharing a row.
      std::fprintf(stderr, "system random source unavailable: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Overwrites six of the 128 bits: the high half of byte 6 becomes 4 (the version) and the top two
// bits of byte 8 become 10 (the variant). For example, 0xff turns into 0x4f and 0xbf.
std::string uuid_text_from(Uuid b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

std::string new_id() {
  Uuid bytes;
  fill_random(bytes.data(), bytes.size());
  return uuid_text_from(bytes);
}

std::string rfc3339_from(SysNanos t) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so the time of day is never negative: one nanosecond before
  // 1970 is 23:59:59.999999999 on 1969-12-31.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  const auto nanos = static_cast<long long>(tod.subseconds().count());

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(tod.hours().count()),
                        int(tod.minutes().count()), static_cast<long long>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    // Takes the shortest of three, six or nine digits that loses nothing: 120000000 gives .120,
    // 1500000 gives .001500 and 1500 gives .000001500.
    if (nanos % 1'000'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06lld", nanos / 1'000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09lld", nanos);
    }
    out += buf;
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() {
  return rfc3339_from(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

namespace {

// Reads exactly `digits` decimal digits at `pos`.
bool read_number(std::string_view s, std::size_t& pos, int digits, int& out) {
  if (pos + digits > s.size()) return false;
  out = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += digits;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, std::string_view options) {
  if (pos >= s.size() || options.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<std::int64_t> rfc3339_seconds(std::string_view s) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!read_number(s, pos, 4, year) || !expect(s, pos, "-") || !read_number(s, pos, 2, month) ||
      !expect(s, pos, "-") || !read_number(s, pos, 2, day) || !expect(s, pos, "Tt ") ||
      !read_number(s, pos, 2, hour) || !expect(s, pos, ":") || !read_number(s, pos, 2, minute) ||
      !expect(s, pos, ":") || !read_number(s, pos, 2, second)) {
    return std::nullopt;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // At least one digit must follow the dot; the fraction is then dropped, not rounded.
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
    const int sign = s[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!read_number(s, pos, 2, oh) || !expect(s, pos, ":") || !read_number(s, pos, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60);
  }
  // Text left over after the offset makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                           std::chrono::day{unsigned(day)}};
  // Refuses dates such as 30 February, and also second 60, so a leap second does not parse.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::int64_t days = sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+01:00 gives 0 + 3600 - 3600 = 0.
  return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace qv

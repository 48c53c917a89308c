/*
 * Checks the text forms of random version 4 UUIDs and of UTC timestamps with nanosecond precision.
 * The functions that take their input as an argument are compared with exact strings, while
 * new_id() and now_rfc3339(), which vary from call to call, are checked by pattern, and the ids
 * also for repeats.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <set>

namespace qv {
namespace {

using namespace std::chrono;

SysNanos at(sys_days day, nanoseconds since_midnight = {}) {
  return SysNanos(day) + since_midnight;
}

// Only six bits are overwritten. In the counting row byte 6 goes from 66 to 46, while byte 8, 88,
// already has the top bits 10 and stays; in the row of ones it goes from ff to bf.
TEST(NewId, SetsVersionAndVariantBitsWhateverTheRandomBytes) {
  const struct {
    const char* name;
    Uuid bytes;
    const char* expected;
  } cases[] = {
      {"all zero", Uuid{}, "00000000-0000-4000-8000-000000000000"},
      {"all ones",
       Uuid{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
            0xff, 0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {"counting",
       Uuid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
            0xee, 0xff},
       "00112233-4455-4677-8899-aabbccddeeff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uuid_text_from(c.bytes), c.expected) << c.name;
  }
}

TEST(NewId, IsLowerCaseVersion4AndUnique) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_id();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ASSERT_TRUE(seen.insert(id).second) << "repeated id " << id;
  }
}

// The fraction has 0, 3, 6 or 9 digits, so 123450 microseconds keep their final zero. The 1969 row
// has a negative count, where seconds must be rounded down: rounding toward zero would give
// 23:00:01.
TEST(Rfc3339, WritesTheFewestFractionDigitsThatShowTheValue) {
  const auto day = sys_days(year{2026} / December / 13);
  const struct {
    SysNanos t;
    const char* expected;
  } cases[] = {
      {at(day), "2026-12-13T00:00:00+00:00"},
      {at(day, hours(9) + minutes(53) + seconds(55)), "2026-12-13T09:53:55+00:00"},
      {at(day, seconds(1) + milliseconds(500)), "2026-12-13T00:00:01.500+00:00"},
      {at(day, milliseconds(1)), "2026-12-13T00:00:00.001+00:00"},
      {at(day, microseconds(1)), "2026-12-13T00:00:00.000001+00:00"},
      {at(day, microseconds(123450)), "2026-12-13T00:00:00.123450+00:00"},
      {at(day, nanoseconds(100)), "2026-12-13T00:00:00.000000100+00:00"},
      {at(day, hours(23) + minutes(59) + seconds(59) + nanoseconds(999999999)),
       "2026-12-13T23:59:59.999999999+00:00"},
      {at(sys_days(year{2024} / February / 29), hours(12)), "2024-02-29T12:00:00+00:00"},
      {at(sys_days(year{1970} / January / 1)), "1970-01-01T00:00:00+00:00"},
      {at(sys_days(year{1969} / December / 31), hours(23) + nanoseconds(5)),
       "1969-12-31T23:00:00.000000005+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_from(c.t), c.expected) << c.expected;
  }
}

// The order holds across different lengths because '+' sorts before '.' and before the digits: a
// whole second comes before any fraction of it, and ".500+" before ".500001+".
TEST(Rfc3339, TextOrderIsTimeOrder) {
  // Instants close together (same second, differing in the fraction's trailing digits) are
  // where the plain text order could go wrong, so the pairs are drawn near one base instant.
  std::mt19937_64 rng(20261213);
  const SysNanos base = at(sys_days(year{2026} / December / 13), hours(10));
  std::uniform_int_distribution<long long> offset(0, 3'000'000'000LL);
  std::uniform_int_distribution<int> rounding(0, 3);
  const long long units[] = {1, 1000, 1'000'000, 1'000'000'000};
  for (int i = 0; i < 20000; ++i) {
    auto draw = [&] {
      const long long unit = units[rounding(rng)];
      // Integer division cuts the offset to a multiple of the unit: 1234567890 with unit 1000000
      // becomes 1234000000, printed with three digits. Whole seconds leave few distinct values, so
      // equal pairs occur too.
      return base + nanoseconds(offset(rng) / unit * unit);
    };
    const SysNanos a = draw(), b = draw();
    const std::string ta = rfc3339_from(a), tb = rfc3339_from(b);
    ASSERT_EQ(a < b, ta < tb) << ta << " vs " << tb;
    ASSERT_EQ(a == b, ta == tb) << ta << " vs " << tb;
  }
}

TEST(Rfc3339, NowIsUtcWithNumericOffset) {
  const std::regex form(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)");
  const std::string now = now_rfc3339();
  EXPECT_TRUE(std::regex_match(now, form)) << now;
}

}  // namespace
}  // namespace qv

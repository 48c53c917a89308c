/*
 * Turns the JSON arguments of a command into typed values, or into an Error worded for the page. A
 * CommandArgs reader finds the key with member(), has the value checked and converted, and passes
 * the bare reason of a refusal to invalid(), which adds key and command name in one place. A
 * nested record goes through RecordReader, whose errors name the field alone. Values are read
 * through pointers into the caller's object, which must stay alive and unchanged meanwhile.
 */
#include "main/command_args.h"

#include <limits>

namespace qv {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kInvalidArgs = "invalid args ";

// What the value is, for a refusal: `invalid type: string "3", expected u32`.
std::string describe(const Json& value) {
  // dump() quotes and escapes strings, so "3" and 3 stay distinct in the message. Arrays and
  // objects are only named, which keeps a large argument out of the error text.
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "a sequence";
    default: return "a map";
  }
}

// The value as an unsigned count no larger than `max`, or why it is not one.
Result<std::uint64_t> unsigned_value(const Json& value, std::uint64_t max, const char* type) {
  if (value.is_number_integer()) {  // signed or unsigned storage alike
    // Parsed JSON stores non-negative integers as unsigned, but a value built from a C++ int is
    // signed. The sign is tested before the conversion, which would turn -1 into 2^64-1. With max
    // 255, 255 passes and 300 gives "invalid value: integer `300`, expected u8".
    const bool negative = !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
    if (!negative && value.get<std::uint64_t>() <= max) return value.get<std::uint64_t>();
    return Error("invalid value: " + describe(value) + ", expected " + type);
  }
  // Whole floats end here too: 3.0 is refused as "floating point `3.0`".
  return Error("invalid type: " + describe(value) + ", expected " + type);
}

Result<std::string> text_value(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return Error("invalid type: " + describe(value) + ", expected a string");
}

// Reads the members of a StartBatchArgs object; the error is the reason alone.
class RecordReader {
 public:
  explicit RecordReader(const Json& object) : object_(object) {}

  // nullptr means the key is absent; a key holding null gives a pointer to that null, so the
  // optional readers test for both.
  const Json* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  Result<std::string> text(const char* key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    return text_value(*v);
  }
  Result<std::optional<std::string>> opt_text(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    // A value of the wrong type is still an error: "scanMode": 5 refuses the whole record.
    auto t = text_value(*v);
    if (!t) return t.error();
    return std::optional<std::string>(std::move(t).value());
  }
  Result<std::uint64_t> count(const char* key, std::uint64_t max, const char* type) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    return unsigned_value(*v, max, type);
  }
  Result<std::optional<std::uint64_t>> opt_count(const char* key, std::uint64_t max,
                                                 const char* type) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::uint64_t>();
    auto n = unsigned_value(*v, max, type);
    if (!n) return n.error();
    return std::optional<std::uint64_t>(*n);
  }

 private:
  static Error missing(const char* key) { return Error(std::string("missing field `") + key + "`"); }
  const Json& object_;
};

constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU8 = std::numeric_limits<std::uint8_t>::max();

// Assigns `from` to `to`, or keeps the first error in `failure`.
template <class To, class From>
void take(To& to, Result<From> from, std::optional<Error>& failure) {
  // The first failure wins, so the order of the calls decides what is reported: an object without
  // name and jpegDpi gives "missing field `name`". The reader in the argument has already run by
  // now; only the assignment is skipped.
  if (failure) return;
  if (!from) {
    failure = from.error();
    return;
  }
  // Optional counts arrive 64 bits wide. The kU32 limit given to the reader makes this cast
  // lossless, and an absent count leaves `to` as it was.
  if constexpr (std::is_same_v<To, std::optional<std::uint32_t>>) {
    if (*from) to = static_cast<std::uint32_t>(**from);
  } else {
    to = static_cast<To>(*from);
  }
}

Result<StartBatchArgs> decode_start_batch_args(const Json& value) {
  if (!value.is_object()) {
    return Error("invalid type: " + describe(value) + ", expected struct StartBatchArgs");
  }
  RecordReader r(value);
  StartBatchArgs a;
  std::optional<Error> failure;
  take(a.name, r.text("name"), failure);
  take(a.watch_dir, r.text("watchDir"), failure);
  take(a.output_dir, r.text("outputDir"), failure);
  take(a.question_paper_id, r.text("questionPaperId"), failure);
  take(a.scanning_center_id, r.text("scanningCenterId"), failure);
  take(a.scan_mode, r.opt_text("scanMode"), failure);
  take(a.naming_mode, r.opt_text("namingMode"), failure);
  take(a.sequence_prefix, r.opt_text("sequencePrefix"), failure);
  take(a.sequence_next, r.opt_count("sequenceNext", kU32, "u32"), failure);
  take(a.main_pages, r.count("mainPages", kU32, "u32"), failure);
  take(a.supplementary_pages, r.count("supplementaryPages", kU32, "u32"), failure);
  take(a.jpeg_dpi, r.count("jpegDpi", kU32, "u32"), failure);
  take(a.jpeg_quality, r.count("jpegQuality", kU8, "u8"), failure);
  take(a.output_format, r.opt_text("outputFormat"), failure);
  take(a.encryption_key_id, r.opt_text("encryptionKeyId"), failure);
  take(a.candidate_list_path, r.opt_text("candidateListPath"), failure);
  if (failure) return *failure;
  return a;
}

}  // namespace

Error CommandArgs::invalid(std::string_view key, const std::string& reason) const {
  return Error(std::string(kInvalidArgs) + "`" + std::string(key) + "` for command `" +
               std::string(command_) + "`: " + reason);
}

// Arguments that are not an object are answered like a missing key. A key present with null counts
// as found, and the caller's type check then refuses it.
Result<const nlohmann::json*> CommandArgs::member(std::string_view key) const {
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  return invalid(key, "command " + std::string(command_) + " missing required key " +
                          std::string(key));
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  auto v = member(key);
  if (!v) return v.error();
  auto t = text_value(**v);
  if (!t) return invalid(key, t.error().message);
  return t;
}

Result<std::uint32_t> CommandArgs::u32(std::string_view key) const {
  auto v = member(key);
  if (!v) return v.error();
  auto n = unsigned_value(**v, kU32, "u32");
  if (!n) return invalid(key, n.error().message);
  return static_cast<std::uint32_t>(*n);
}

Result<std::int32_t> CommandArgs::i32(std::string_view key) const {
  auto v = member(key);
  if (!v) return v.error();
  const Json& value = **v;
  if (!value.is_number_integer()) {
    return invalid(key, "invalid type: " + describe(value) + ", expected i32");
  }
  // Each storage kind is compared in its own type: 2^64-1 read as int64 would be -1 and pass.
  // 2147483647 fits, 2147483648 does not.
  const bool fits = value.is_number_unsigned()
                        ? value.get<std::uint64_t>() <= std::uint64_t{INT32_MAX}
                        : value.get<std::int64_t>() >= INT32_MIN &&
                              value.get<std::int64_t>() <= INT32_MAX;
  if (!fits) return invalid(key, "invalid value: " + describe(value) + ", expected i32");
  return static_cast<std::int32_t>(value.get<std::int64_t>());
}

Result<StartBatchArgs> CommandArgs::start_batch_args(std::string_view key) const {
  auto v = member(key);
  if (!v) return v.error();
  auto a = decode_start_batch_args(**v);
  // The key named is the record's and the reason names the field inside it: "invalid args `args`
  // for command `start_batch_watch`: missing field `name`".
  if (!a) return invalid(key, a.error().message);
  return a;
}

}  // namespace qv

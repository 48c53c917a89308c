/*
 * Turns the body of a bootstrap reply into a BootstrapReply or an Error. A parser callback looks
 * for repeated member names during the parse, because the finished tree keeps one value per name
 * and no longer shows them. decode then walks the tree in a fixed order through small checkers
 * that throw Invalid at the first fault, so no half-filled result gets out. parse_bootstrap
 * catches that exception and passes its text on as the cause.
 */
#include "sync/bootstrap.h"

#include <nlohmann/json.hpp>

#include <set>

namespace qv::sync {

namespace {

using nlohmann::json;

// Thrown inside the decoder only, and turned into the error value at its edge.
struct Invalid {
  std::string where;
};

// Parses `body` and reports whether any object in it names a member twice.
json parse_refusing_repeats(std::string_view body) {
  // One set of names per object still open, innermost last, so separate objects may share a name:
  // {"a":{"id":1},"b":{"id":2}} passes, {"id":1,"id":2} does not.
  std::vector<std::set<std::string>> open_objects;
  std::string repeated;
  auto watch = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second && repeated.empty()) {
          repeated = parsed.get<std::string>();
        }
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  json reply = json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error comes back as a discarded value. It is tested first, so
  // broken JSON is reported as such even when a name was repeated before the break.
  if (reply.is_discarded()) throw Invalid{"not JSON"};
  if (!repeated.empty()) throw Invalid{"member " + repeated + " repeated"};
  return reply;
}

const json& member(const json& object, const char* name, const std::string& where) {
  auto it = object.find(name);
  if (it == object.end()) throw Invalid{where + name + ": missing"};
  return *it;
}

std::string text(const json& object, const char* name, const std::string& where = "") {
  const json& value = member(object, name, where);
  if (!value.is_string()) throw Invalid{where + name + ": not text"};
  return value.get<std::string>();
}

bool boolean(const json& object, const char* name, const std::string& where = "") {
  const json& value = member(object, name, where);
  if (!value.is_boolean()) throw Invalid{where + name + ": not a boolean"};
  return value.get<bool>();
}

void count(const json& object, const char* name) {
  const json& value = member(object, name, "");
  // The parser stores plain non-negative integers as unsigned but -0 as a signed 0, which the
  // second test admits. 5.0 is a float and refused, as is an integer too large for 64 bits, which
  // is parsed as a float.
  const bool non_negative =
      value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  if (!non_negative) throw Invalid{std::string(name) + ": not a non-negative integer"};
}

const json& object(const json& value, const std::string& where) {
  if (!value.is_object()) throw Invalid{where + ": not an object"};
  return value;
}

// Each element of the array `name`, as an object, with its place for messages.
template <class F>
void each_object(const json& reply, const char* name, F&& f) {
  const json& list = member(reply, name, "");
  if (!list.is_array()) throw Invalid{std::string(name) + ": not an array"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    // For the third paper this gives "questionPapers[2]"; the dot added below makes a checker
    // report "questionPapers[2].title: missing".
    const std::string where = std::string(name) + "[" + std::to_string(i) + "]";
    f(object(list[i], where), where + ".");
  }
}

BootstrapReply decode(const json& reply) {
  object(reply, "reply");
  BootstrapReply out;
  // Where a result is dropped, as here, only presence and type are checked.
  boolean(reply, "ok");
  const json& org = object(member(reply, "org", ""), "org");
  text(org, "orgId", "org.");
  out.org_name = text(org, "name", "org.");
  out.is_board = boolean(org, "isBoard", "org.");
  text(org, "studentNameSource", "org.");
  // Absent, null and text all pass.
  if (auto bound = reply.find("boundScanningCenterId"); bound != reply.end()) {
    if (!bound->is_string() && !bound->is_null()) {
      throw Invalid{"boundScanningCenterId: neither text nor null"};
    }
  }
  each_object(reply, "scanningCenters", [&](const json& c, const std::string& at) {
    // Braced values are evaluated left to right, so a center lacking both id and code is reported
    // for its id.
    out.centers.push_back({text(c, "id", at), text(c, "name", at), text(c, "code", at)});
  });
  each_object(reply, "questionPapers", [&](const json& p, const std::string& at) {
    out.papers.push_back({text(p, "id", at), text(p, "title", at), text(p, "subjectCode", at),
                          text(p, "subjectName", at), text(p, "className", at),
                          text(p, "paperSet", at)});
  });
  count(reply, "maxPdfBytes");
  count(reply, "maxBatchSize");
  return out;
}

}  // namespace

Result<BootstrapReply> parse_bootstrap(std::string_view body) {
  try {
    return decode(parse_refusing_repeats(body));
  } catch (const Invalid& invalid) {
    return Error(kInvalidBootstrap, invalid.where);
  }
}

}  // namespace qv::sync

/*
 * Checks which replies parse_bootstrap accepts and what it keeps of them. Most tests take one
 * complete reply, change a single thing in it, turn it back into text and parse that, so a wrong
 * result points to the one change. Repeated members are written into the text itself, because a
 * json value cannot hold the same name twice. Each refusal must give the same message, whatever
 * the cause.
 */
#include "sync/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qv::sync {
namespace {

using nlohmann::json;

// A complete reply; tests take members away, change their types or repeat them.
json complete_reply() {
  // Each call parses afresh, so a test may alter its copy without touching the next case. The
  // centres are out of order both by id and by name, so a parser that sorted them would fail the
  // order test.
  return json::parse(R"({
    "ok": true,
    "org": {"orgId": "org-1", "name": "Northern Board", "isBoard": true,
            "studentNameSource": "roster"},
    "boundScanningCenterId": "c-2",
    "scanningCenters": [{"id": "c-2", "name": "Zeta Hall", "code": "ZH"},
                        {"id": "c-1", "name": "Alpha Hall", "code": "AH"}],
    "questionPapers": [{"id": "p-1", "title": "Physics", "subjectCode": "PHY",
                        "subjectName": "Physics", "className": "12", "paperSet": "A"}],
    "maxPdfBytes": 52428800,
    "maxBatchSize": 25
  })");
}

TEST(ParseBootstrap, KeepsTheOrganisationAndBothListsInReplyOrder) {
  auto reply = parse_bootstrap(complete_reply().dump());
  // The text after << is evaluated only when the check fails, so error() is not asked of a
  // successful result.
  ASSERT_TRUE(reply.ok()) << reply.error().full_text();
  EXPECT_EQ(reply->org_name, "Northern Board");
  EXPECT_TRUE(reply->is_board);
  EXPECT_EQ(reply->centers,
            (std::vector<CachedCenter>{{"c-2", "Zeta Hall", "ZH"}, {"c-1", "Alpha Hall", "AH"}}));
  EXPECT_EQ(reply->papers,
            (std::vector<CachedPaper>{{"p-1", "Physics", "PHY", "Physics", "12", "A"}}));
}

// The bound centre may be absent or null, unknown members are ignored at any level, and counts
// span 0 to the largest unsigned 64-bit value. A false "ok" still parses: only its type matters
// here.
TEST(ParseBootstrap, AcceptsEveryShapeTheReplyMayTake) {
  const struct {
    const char* name;
    const char* pointer;
    json value;  // null with `remove` set takes the member away
    bool remove;
  } cases[] = {
      {"ok false", "/ok", false, false},
      {"no boundScanningCenterId", "/boundScanningCenterId", nullptr, true},
      {"boundScanningCenterId null", "/boundScanningCenterId", nullptr, false},
      {"unknown member", "/extra", {{"nested", {1, 2}}}, false},
      {"unknown org member", "/org/logo", "x.png", false},
      {"unknown paper member", "/questionPapers/0/marks", 80, false},
      {"zero counts", "/maxPdfBytes", 0, false},
      {"largest count", "/maxBatchSize", std::numeric_limits<std::uint64_t>::max(), false},
      {"empty lists", "/scanningCenters", json::array(), false},
      {"text of any content", "/org/studentNameSource", "", false},
  };
  for (const auto& c : cases) {
    json reply = complete_reply();
    if (c.remove) {
      // This erases from the top level by the pointer's last name, which suits the one case that
      // removes a member. A nested member has to be erased from its parent, as the next test does.
      reply.erase(json::json_pointer(c.pointer).back());
    } else {
      // Indexing by pointer creates a member that is not there yet, which is how the unknown ones
      // get in.
      reply[json::json_pointer(c.pointer)] = c.value;
    }
    auto parsed = parse_bootstrap(reply.dump());
    EXPECT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().full_text();
  }
}

// The list holds each member of the reply except boundScanningCenterId. It takes the id from the
// second centre, so checking just the first element of a list is not enough.
TEST(ParseBootstrap, RefusesAReplyMissingARequiredMember) {
  const char* required[] = {
      "/ok",
      "/org",
      "/org/orgId",
      "/org/name",
      "/org/isBoard",
      "/org/studentNameSource",
      "/scanningCenters",
      "/questionPapers",
      "/maxPdfBytes",
      "/maxBatchSize",
      "/scanningCenters/1/id",
      "/scanningCenters/0/name",
      "/scanningCenters/0/code",
      "/questionPapers/0/id",
      "/questionPapers/0/title",
      "/questionPapers/0/subjectCode",
      "/questionPapers/0/subjectName",
      "/questionPapers/0/className",
      "/questionPapers/0/paperSet",
  };
  for (const char* pointer : required) {
    json reply = complete_reply();
    const json::json_pointer at(pointer);
    // For "/scanningCenters/1/id" the parent is the second centre and the erased name is "id"; for
    // "/ok" the parent is the whole reply.
    reply[at.parent_pointer()].erase(at.back());
    auto parsed = parse_bootstrap(reply.dump());
    ASSERT_FALSE(parsed.ok()) << pointer;
    EXPECT_EQ(parsed.error().message, "invalid bootstrap JSON from Quorvane") << pointer;
  }
}

// No value is converted to the wanted type: 1 is no boolean and "52428800" no number. 1000.0 is
// refused although it is whole, because it is written with its decimal point and read back as a
// floating-point number.
TEST(ParseBootstrap, RefusesAMemberOfTheWrongType) {
  const struct {
    const char* pointer;
    json value;
  } cases[] = {
      {"/ok", "true"},
      {"/ok", 1},
      {"/ok", nullptr},
      {"/org", "Northern Board"},
      {"/org/orgId", 7},
      {"/org/name", nullptr},
      {"/org/isBoard", "false"},
      {"/org/studentNameSource", json::array()},
      {"/boundScanningCenterId", 2},
      {"/boundScanningCenterId", json::object()},
      {"/scanningCenters", json::object()},
      {"/scanningCenters/0", "c-2"},
      {"/scanningCenters/0/code", 12},
      {"/questionPapers", nullptr},
      {"/questionPapers/0/paperSet", false},
      {"/maxPdfBytes", -1},
      {"/maxPdfBytes", 1.5},
      {"/maxPdfBytes", 1000.0},
      {"/maxPdfBytes", "52428800"},
      {"/maxBatchSize", nullptr},
      {"/maxBatchSize", -25},
  };
  for (const auto& c : cases) {
    json reply = complete_reply();
    reply[json::json_pointer(c.pointer)] = c.value;
    auto parsed = parse_bootstrap(reply.dump());
    ASSERT_FALSE(parsed.ok()) << c.pointer << " = " << c.value.dump();
    EXPECT_EQ(parsed.error().message, "invalid bootstrap JSON from Quorvane") << c.pointer;
  }
}

// `text` with its one occurrence of `member` written twice.
std::string repeating(const std::string& text, const std::string& member) {
  // Repeating "a":1 in {"a":1} gives {"a":1,"a":1}: the tail still begins with the member, so one
  // copy and a comma before it are enough.
  const auto at = text.find(member);
  // Without this, a changed fixture could leave nothing repeated and the case would test something
  // else.
  if (at == std::string::npos) throw std::logic_error("no " + member + " in " + text);
  return text.substr(0, at) + member + "," + text.substr(at);
}

// A plain json::parse keeps one of two equal names without complaint, so the parser has to look
// for repeats itself, at every depth and even inside members it otherwise ignores.
TEST(ParseBootstrap, RefusesTextThatIsNotOneJsonObjectOrRepeatsAMember) {
  // dump() without arguments writes no spaces, which the member texts searched for below rely on.
  const std::string whole = complete_reply().dump();
  const std::string open = whole.substr(0, whole.size() - 1);  // without the closing brace
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "forbidden"},
      {"array", "[" + whole + "]"},
      {"cut short", open},
      {"trailing text", whole + " x"},
      {"repeated top-level member", repeating(whole, R"("maxBatchSize":25)")},
      {"repeated member of org", repeating(whole, R"("orgId":"org-1")")},
      {"repeated member of a centre", repeating(whole, R"("code":"ZH")")},
      {"repeated member of a paper", repeating(whole, R"("paperSet":"A")")},
      {"repeated unknown member", open + R"(,"x":1,"x":1})"},
      {"repeated member inside an unknown member", open + R"(,"extra":{"a":1,"a":2}})"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bootstrap(c.body);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error().message, "invalid bootstrap JSON from Quorvane") << c.name;
  }
}

// Names must be compared within one object only. A single set of names for the whole reply would
// refuse this one.
TEST(ParseBootstrap, TheSameNameInDifferentObjectsIsNoRepeat) {
  json reply = complete_reply();
  reply["name"] = "top-level name";             // also a member of org and of each centre
  reply["org"]["extra"] = {{"name", "again"}};  // and inside an unknown member of org
  auto parsed = parse_bootstrap(reply.dump());
  EXPECT_TRUE(parsed.ok()) << parsed.error().full_text();
}

}  // namespace
}  // namespace qv::sync

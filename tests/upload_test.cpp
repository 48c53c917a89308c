/*
 * Runs upload_booklet against a local HTTP server and checks both the requests it sends and the
 * outcome or error text it returns. An upload has three steps: a prepare POST that yields a
 * status, a sheet id and a signed URL, a PUT of the file to that URL, and a commit POST naming the
 * sheet. Tests script the reply to a step with on_prepare, on_put or on_commit, then count the
 * recorded requests to see where the upload stopped. The server goes on recording across the cases
 * of one test, so loops save the count first and index from it.
 */
#include "sync/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/closing_server.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/upload_server.h"

namespace qv::sync {
namespace {

using test::UploadServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Doubles as the text searched for in error messages: several tests require that it does not occur
// in full_text().
constexpr const char* kKey = "qv_live_7f3a9c-secret-key";
// A filler with the length of a hex SHA-256, unrelated to the bytes the tests write. Uploads still
// succeed with it, so the digest is taken from the booklet as given.
const std::string kHash(64, 'c');

// Fills the members the record is built from, so a test clears or changes just the one it is
// about. The page counts differ from each other (32 main, 1 supplementary, 36 actual), which
// exposes a mix-up in the JSON. The path is stored without being checked, so it may name a file
// that does not exist.
Booklet full_booklet(const std::string& pdf_path) {
  Booklet k;
  k.id = "bk-1";
  k.batch_id = "batch-1";
  k.identifier = "2024001";
  k.id_type = "barcode";
  k.roll_number = "2024001";
  k.barcode_data = "QV-2024001";
  k.main_pages = 32;
  k.supplementary_count = 1;
  k.actual_pages = 36;
  k.status = "ready";
  k.pdf_path = pdf_path;
  k.sha256 = kHash;
  k.created_at = "2026-12-13T10:00:00+00:00";
  return k;
}

Batch full_batch() {
  Batch b;
  b.id = "batch-1";
  b.name = "Morning";
  b.question_paper_id = "paper-9";
  b.scanning_center_id = "center-4";
  return b;
}

// GoogleTest builds a new fixture for each test, so scripts, recorded requests and files do not
// carry over from one test to the next, only between the cases of one loop.
class UploadTest : public ::testing::Test {
 protected:
  // create() can fail, so the client sits in an optional and is filled here. A failed ASSERT in
  // SetUp skips the test body, which is why upload() can dereference client_ without a check.
  void SetUp() override {
    auto made = HttpClient::create();
    ASSERT_TRUE(made.ok()) << made.error().full_text();
    client_.emplace(std::move(*made));
  }

  // A real file with `bytes` under the test's folder; its path.
  std::string write_file(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    test::write_bytes(path, bytes);
    return path.string();
  }

  // The common path, with the fixture's server, key and client. Tests that vary one of those call
  // upload_booklet themselves.
  Result<UploadOutcome> upload(const Booklet& booklet, const Batch& batch = full_batch()) {
    return upload_booklet({booklet, batch}, server_.base_url(), kKey, *client_);
  }

  // Members are destroyed in reverse order: the client goes before the server it talks to, and the
  // folder last.
  test::TempDir dir_;
  UploadServer server_;
  std::optional<HttpClient> client_;
};

// Replies every request to one endpoint with `reply`.
UploadServer::Script always(UploadServer::Reply reply) {
  // The reply is captured by value and copied out on each call, so a script stays valid after the
  // case or temporary it was made from is gone.
  return [reply](const UploadServer::Exchange&) { return reply; };
}

TEST_F(UploadTest, FullExchangeSendsTheseExactRequests) {
  const std::string pdf = "%PDF-1.7\n\x00\xff binary \r\n%%EOF";
  const auto path = write_file("BOOKLET-007.pdf", std::string(pdf.data(), pdf.size()));
  // The query holds an escaped slash (%2F), so decoding or re-encoding the URL on its way to the
  // PUT would change it and fail the comparison below.
  const std::string signed_url = server_.storage_url("b/o?X-Goog-Signature=ab%2Fcd&x=1");
  server_.on_prepare(always({200, UploadServer::prepare_reply("UPLOAD", "sheet-77", signed_url)}));

  auto outcome = upload(full_booklet(path));
  ASSERT_TRUE(outcome.ok()) << outcome.error().full_text();
  EXPECT_EQ(outcome->kind, UploadOutcome::Kind::kUploaded);
  EXPECT_EQ(outcome->sheet_id, "sheet-77");

  // Keys stand in alphabetical order because nlohmann's default object type sorts them, which
  // makes comparing whole bodies as text possible. pageCount is actual_pages (36), not main_pages
  // (32). The same record must appear in both prepare and commit.
  const std::string record =
      R"({"barcodeData":"QV-2024001","barcodeType":"barcode","digitizedAt":"2026-12-13T10:00:00+00:00",)"
      R"("mainPageCount":32,"pageCount":36,"rollNumber":"2024001","scanningCenterId":"center-4",)"
      R"("supplementaryCount":1,"uploadContentHash":")" +
      kHash + R"("})";
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);

  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, UploadServer::kPreparePath);
  EXPECT_EQ(requests[0].body, R"({"items":[{"contentHash":")" + kHash +
                                  R"(","fileName":"BOOKLET-007.pdf","questionPaperId":"paper-9",)"
                                  R"("record":)" +
                                  record + "}]}");

  EXPECT_EQ(requests[1].method, "PUT");
  // Base URL plus recorded target must rebuild the signed URL character for character, query
  // included.
  EXPECT_EQ(server_.base_url() + requests[1].target, signed_url);
  EXPECT_EQ(requests[1].body, std::string(pdf.data(), pdf.size()));
  EXPECT_EQ(requests[1].header("Content-Type"), "application/pdf");
  // The signed URL carries its own authorisation, so the station's key must not be sent to
  // storage.
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);

  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].path, UploadServer::kCommitPath);
  EXPECT_EQ(requests[2].body, R"({"record":)" + record + R"(,"sheetId":"sheet-77"})");

  // The two API calls, by contrast, must both carry the key and be sent as JSON.
  for (const auto* request : {&requests[0], &requests[2]}) {
    EXPECT_EQ(request->header("Authorization"), std::string("Bearer ") + kKey) << request->path;
    EXPECT_EQ(request->header("Content-Type"), "application/json") << request->path;
  }
}

// Empty text members vanish from the record instead of being sent as "". barcodeType goes too,
// since "manual" has no counterpart. questionPaperId belongs to the item, not the record, and
// stays even when empty.
TEST_F(UploadTest, EmptyMembersAreLeftOutOfTheRecord) {
  Booklet booklet = full_booklet(write_file("B.pdf", "pdf"));
  booklet.roll_number.clear();
  booklet.barcode_data.clear();
  booklet.id_type = "manual";
  Batch batch = full_batch();
  batch.scanning_center_id.clear();
  batch.question_paper_id.clear();

  ASSERT_TRUE(upload(booklet, batch).ok());
  const auto prepare = server_.requests_to(UploadServer::kPreparePath);
  ASSERT_EQ(prepare.size(), 1u);
  EXPECT_EQ(prepare[0].body, R"({"items":[{"contentHash":")" + kHash +
                                 R"(","fileName":"B.pdf","questionPaperId":"",)"
                                 R"("record":{"digitizedAt":"2026-12-13T10:00:00+00:00",)"
                                 R"("mainPageCount":32,"pageCount":36,"supplementaryCount":1,)"
                                 R"("uploadContentHash":")" +
                                 kHash + R"("}}]})");
}

// Three identifier types map to a barcode type, with "ocr" sent as "icr"; the rest leave the
// member out. Matching is case-sensitive, so "QR" counts as unknown. upload_record needs no
// server, hence the plain TEST.
TEST(UploadRecordTest, BarcodeTypeFollowsTheIdentifierType) {
  const struct {
    const char* id_type;
    std::optional<std::string> barcode_type;
  } cases[] = {
      {"barcode", "barcode"}, {"ocr", "icr"},           {"qr", "qr"},
      {"roll", std::nullopt}, {"manual", std::nullopt}, {"sequence", std::nullopt},
      {"QR", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& c : cases) {
    Booklet booklet = full_booklet("/o/B.pdf");
    booklet.id_type = c.id_type;
    const auto record = upload_record(booklet, full_batch());
    const auto it = record.find("barcodeType");
    // Turns an absent key into nullopt so that absence and value compare in one step. A null or a
    // number under the key would make get throw and fail the test.
    const std::optional<std::string> sent =
        it == record.end() ? std::nullopt : std::optional(it->get<std::string>());
    EXPECT_EQ(sent, c.barcode_type) << "idType " << c.id_type;
  }
}

// Only a final extension of exactly ".qvenc" selects octet-stream. Another case, a further
// extension after it or a missing dot all give application/pdf, and the name is sent unchanged.
TEST_F(UploadTest, FileNameAndContentTypeFollowThePath) {
  const struct {
    const char* name;
    const char* content_type;
  } cases[] = {
      {"BOOKLET-007.qvenc", "application/octet-stream"},
      {"BOOKLET-007.QVENC", "application/pdf"},
      {"BOOKLET-007.Qvenc", "application/pdf"},
      {"BOOKLET-007.qvenc.pdf", "application/pdf"},
      {"BOOKLET-007qvenc", "application/pdf"},
      {"BOOKLET-007.pdf", "application/pdf"},
  };
  for (const auto& c : cases) {
    const auto before = server_.requests().size();
    ASSERT_TRUE(upload(full_booklet(write_file(c.name, "bytes"))).ok()) << c.name;
    const auto requests = server_.requests();
    // Three requests per case: prepare at index before, the PUT at before + 1, commit at before +
    // 2. On the second case before is 3, so its PUT is request 4.
    ASSERT_EQ(requests.size(), before + 3) << c.name;
    EXPECT_EQ(requests[before].json()["items"][0]["fileName"], c.name);
    EXPECT_EQ(requests[before + 1].header("Content-Type"), c.content_type) << c.name;
  }
}

TEST_F(UploadTest, PathWithoutUsableLastComponentIsSentAsBookletPdf) {
  // A SKIPPED answer ends the upload before the file is opened, so these paths need not exist.
  server_.on_prepare(always({200, UploadServer::prepare_reply("SKIPPED")}));
  // The fallback covers paths with no final name (empty, "/", "..") and names that are not valid
  // UTF-8, such as bytes ff fe, which JSON cannot carry. Valid non-ASCII names pass through: c3 a9
  // is a UTF-8 e with an acute accent.
  const struct {
    std::string path;
    const char* file_name;
  } cases[] = {
      {"", "booklet.pdf"},
      {"/", "booklet.pdf"},
      {"/o/..", "booklet.pdf"},
      {"/o/\xff\xfe.pdf", "booklet.pdf"},
      {"/o/caf\xc3\xa9.pdf", "caf\xc3\xa9.pdf"},
      {"B.pdf", "B.pdf"},
  };
  for (const auto& c : cases) {
    const auto before = server_.requests().size();
    ASSERT_TRUE(upload(full_booklet(c.path)).ok()) << c.path;
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.path;
    EXPECT_EQ(requests[before].json()["items"][0]["fileName"], c.file_name) << c.path;
  }
}

// The first result decides: a DUPLICATE after a SKIPPED changes nothing. A missing or null sheetId
// becomes an empty id, and unknown members such as "extra" are ignored.
TEST_F(UploadTest, SkippedSucceedsWithoutFurtherRequests) {
  const struct {
    std::string reply;
    const char* sheet_id;
  } cases[] = {
      {R"({"results":[{"status":"SKIPPED"}]})", ""},
      {R"({"results":[{"status":"SKIPPED","sheetId":"sheet-3","reason":"same hash"}]})", "sheet-3"},
      {R"({"results":[{"status":"SKIPPED","sheetId":null}],"extra":1})", ""},
      {R"({"results":[{"status":"SKIPPED"},{"status":"DUPLICATE"}]})", ""},
  };
  for (const auto& c : cases) {
    server_.on_prepare(always({200, c.reply}));
    const auto before = server_.requests().size();
    // The file does not exist: nothing may try to read or send it.
    auto outcome = upload(full_booklet((dir_ / "absent.pdf").string()));
    ASSERT_TRUE(outcome.ok()) << c.reply << ": " << outcome.error().full_text();
    EXPECT_EQ(outcome->kind, UploadOutcome::Kind::kSkipped) << c.reply;
    EXPECT_EQ(outcome->sheet_id, c.sheet_id) << c.reply;
    // The single new request is the prepare, so neither PUT nor commit followed.
    EXPECT_EQ(server_.requests().size(), before + 1) << c.reply;
  }
}

// The cases follow the order in which a reply is judged: HTTP status, decoding, an empty result
// list, then the item itself. REPLACED without an id fails with "missing sheetId", so it is
// handled like UPLOAD and not as a rejection. Statuses are case-sensitive: "upload" is rejected,
// with an empty reason after the colon.
TEST_F(UploadTest, PrepareFailuresEndTheUploadWithTheirText) {
  // The byte ff is not valid UTF-8; the message must hold U+FFFD (ef bf bd) in its place and keep
  // the text around it.
  const std::string wrong_utf8 = "bad \xff byte";
  const struct {
    UploadServer::Reply reply;
    std::string message;
  } cases[] = {
      {{500, "boom"}, "prepare failed (500 Internal Server Error): boom"},
      {{403, wrong_utf8}, "prepare failed (403 Forbidden): bad \xef\xbf\xbd byte"},
      {{599, ""}, "prepare failed (599 <unknown status code>): "},
      {{200, "not json"}, "error decoding response body"},
      {{200, "{}"}, "error decoding response body"},
      {{200, R"({"results":{}})"}, "error decoding response body"},
      {{200, R"({"results":[{"sheetId":"s"}]})"}, "error decoding response body"},
      {{200, R"({"results":[{"status":"UPLOAD","sheetId":7}]})"}, "error decoding response body"},
      {{200, R"({"results":[]})"}, "empty results from prepare"},
      {{200, UploadServer::prepare_reply("UPLOAD", "", "http://127.0.0.1:9/x")},
       "missing sheetId from prepare"},
      {{200, UploadServer::prepare_reply("UPLOAD", "sheet-1")},
       "missing signedUploadUrl from prepare"},
      {{200, UploadServer::prepare_reply("REPLACED")}, "missing sheetId from prepare"},
      {{200, UploadServer::prepare_reply("DUPLICATE", "sheet-1", "", "already graded")},
       "prepare rejected item (DUPLICATE): already graded"},
      {{200, UploadServer::prepare_reply("upload", "sheet-1", "http://127.0.0.1:9/x")},
       "prepare rejected item (upload): "},
      // Cut off after its status: a 2xx body cannot be decoded even when what arrived would
      // parse; any other status is reported with an empty body.
      {UploadServer::Reply::dropped(200), "error decoding response body"},
      {UploadServer::Reply::dropped(200, UploadServer::prepare_reply("SKIPPED", "sheet-1")),
       "error decoding response body"},
      {UploadServer::Reply::dropped(500), "prepare failed (500 Internal Server Error): "},
      {UploadServer::Reply::dropped(503, "half an answer"),
       "prepare failed (503 Service Unavailable): "},
  };
  for (const auto& c : cases) {
    server_.on_prepare(always(c.reply));
    const auto before = server_.requests().size();
    // The file exists and is readable, so the failure can only come from the prepare reply.
    auto outcome = upload(full_booklet(write_file("B.pdf", "pdf")));
    ASSERT_FALSE(outcome.ok()) << c.message;
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_THAT(outcome.error().full_text(), Not(HasSubstr(kKey))) << c.message;
    EXPECT_EQ(server_.requests().size(), before + 1) << c.message;
  }
}

// Prepare keeps the server's default answer here, so the cases differ only in how the PUT and the
// commit are answered. A failed PUT must stop the upload before commit, since a commit would
// announce a file that storage refused.
TEST_F(UploadTest, RepliesAfterPrepareDecideTheOutcome) {
  const UploadServer::Reply ok{200, "{}"};
  const struct {
    UploadServer::Reply put;
    UploadServer::Reply commit;
    std::string message;  // success when empty
    // Total for the case: 2 when the PUT fails, 3 when commit was reached, whether or not it
    // succeeded.
    std::size_t requests;
  } cases[] = {
      {{403, "<Error>denied</Error>"},
       ok,
       "GCS upload failed (403 Forbidden): <Error>denied</Error>",
       2},
      {ok, {500, "db down"}, "commit failed (500 Internal Server Error): db down", 3},
      {ok, {409, ""}, "commit failed (409 Conflict): ", 3},
      // A body cut off after its status: a 2xx still succeeds, since that body is never
      // read; any other status is reported with an empty body.
      {UploadServer::Reply::dropped(200), ok, "", 3},
      {UploadServer::Reply::dropped(201, "<partial/>"), ok, "", 3},
      {UploadServer::Reply::dropped(403, "<Error>den"), ok,
       "GCS upload failed (403 Forbidden): ", 2},
      {ok, UploadServer::Reply::dropped(200), "", 3},
      {ok, UploadServer::Reply::dropped(200, "{\"ok\":"), "", 3},
      {ok, UploadServer::Reply::dropped(500), "commit failed (500 Internal Server Error): ", 3},
      {ok, UploadServer::Reply::dropped(500, "db do"),
       "commit failed (500 Internal Server Error): ", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.empty() ? "success" : c.message);
    // Both scripts are set again for each case, otherwise a reply from the case before would still
    // be in force.
    server_.on_put(always(c.put));
    server_.on_commit(always(c.commit));
    const auto before = server_.requests().size();
    auto outcome = upload(full_booklet(write_file("B.pdf", "pdf bytes")));
    if (c.message.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().full_text();
      EXPECT_EQ(outcome->kind, UploadOutcome::Kind::kUploaded);
      // With no script the server answers prepare with an id made of "sheet-" and the booklet's
      // hash, which must come back in the outcome.
      EXPECT_EQ(outcome->sheet_id, "sheet-" + kHash);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message, c.message);
      EXPECT_THAT(outcome.error().full_text(), Not(HasSubstr(kKey)));
    }
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + c.requests);
    // The PUT carries the whole file in the failing cases too, because a refusal arrives only as
    // the reply to it.
    EXPECT_EQ(requests[before + 1].body, "pdf bytes");
  }
}

// A missing reply is told apart from a bad one: the message names the step and has no HTTP status.
// The cases cover both a timeout and a connection closed without an answer.
TEST_F(UploadTest, RequestsWithoutAnyReplyAreNetworkErrorsOfTheirStep) {
  test::ClosingServer closing;
  const std::string closing_url = closing.url("/storage/B.pdf?X-Goog-Signature=1");
  UploadServer::Reply slow{200, "{}"};
  // Far past the client's limit; the server cuts the wait short when it stops.
  slow.delay = std::chrono::seconds(30);
  // The slow prepare gets a usable body, so the delay is the only reason it can fail.
  UploadServer::Reply slow_prepare = slow;
  slow_prepare.body =
      UploadServer::prepare_reply("UPLOAD", "sheet-1", server_.storage_url("B.pdf"));
  const struct {
    const char* name;
    UploadServer::Reply prepare;
    UploadServer::Reply put;
    UploadServer::Reply commit;
    std::string message;
    // A timed-out request still counts, since it arrived before the wait: 1 for prepare, 2 for the
    // PUT, 3 for commit. The dropped PUT goes to the other listener, which leaves only the prepare
    // here.
    std::size_t requests;  // reaching this server
    bool to_closing;       // the PUT goes to the listener that closes without a reply
  } cases[] = {
      {"prepare too slow", slow_prepare, {}, {}, "network error during upload/prepare", 1, false},
      {"put dropped before any reply",
       {200, UploadServer::prepare_reply("UPLOAD", "sheet-1", closing_url)},
       {},
       {},
       "network error uploading PDF to GCS signed URL",
       1,
       true},
      {"put too slow",
       {200, UploadServer::prepare_reply("UPLOAD", "sheet-1", server_.storage_url("B.pdf"))},
       slow,
       {},
       "network error uploading PDF to GCS signed URL",
       2,
       false},
      {"commit too slow",
       {200, UploadServer::prepare_reply("UPLOAD", "sheet-1", server_.storage_url("B.pdf"))},
       {},
       slow,
       "network error during upload/commit",
       3,
       false},
  };
  // A separate client with a 500 ms total limit, far below the 30 s delay, keeps each slow case
  // short. The fixture's client has the default limits.
  auto made = HttpClient::create({.total = std::chrono::milliseconds(500)});
  ASSERT_TRUE(made.ok()) << made.error().full_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on_prepare(always(c.prepare));
    server_.on_put(always(c.put));
    server_.on_commit(always(c.commit));
    const auto before = server_.requests().size();
    const int closed_before = closing.closed();
    auto outcome = upload_booklet({full_booklet(write_file("B.pdf", "pdf bytes")), full_batch()},
                                  server_.base_url(), kKey, *made);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_THAT(outcome.error().full_text(), Not(HasSubstr(kKey)));
    EXPECT_EQ(server_.requests().size(), before + c.requests);
    // Tests for growth and not for an exact number, so more than one closed connection would still
    // pass; in the other cases the listener must see none.
    EXPECT_EQ(closing.closed() > closed_before, c.to_closing);
  }
}

// A CR or LF in the key would end the Authorization header and let the rest pass as a header of
// its own. DEL (7f) and 01 are refused as well. The refusal is reported as a network error of the
// prepare step, though nothing is sent.
TEST_F(UploadTest, ControlBytesInTheKeyAreRefusedBeforeSending) {
  const char* keys[] = {"k\r\nX-Injected: 1", "k\nX-Injected: 1", "k\rx", "k\x7f", "k\x01"};
  for (const char* key : keys) {
    auto outcome = upload_booklet({full_booklet(write_file("B.pdf", "x")), full_batch()},
                                  server_.base_url(), key, *client_);
    ASSERT_FALSE(outcome.ok()) << key;
    EXPECT_EQ(outcome.error().message, "network error during upload/prepare");
    // The error must not quote the key's text either, not even the part after the line break.
    EXPECT_THAT(outcome.error().full_text(), Not(HasSubstr("X-Injected")));
  }
  // Checked once after the loop: the list covers the whole test, so a request from any of the keys
  // would show here.
  EXPECT_TRUE(server_.requests().empty());
}

// Path and digest are optional, and an absent one is refused before prepare. An absent path
// differs from an empty one, which is accepted and sent as booklet.pdf. With both missing the path
// is reported, so it is checked first.
TEST_F(UploadTest, BookletIsRefusedBeforeAnyRequest) {
  Booklet no_path = full_booklet("/o/B.pdf");
  no_path.pdf_path.reset();
  Booklet no_digest = full_booklet("/o/B.pdf");
  no_digest.sha256.reset();
  Booklet neither = no_path;
  neither.sha256.reset();
  const struct {
    Booklet booklet;
    const char* message;
  } cases[] = {
      {no_path, "booklet has no pdf_path"},
      {no_digest, "booklet has no sha256"},
      {neither, "booklet has no pdf_path"},
  };
  for (const auto& c : cases) {
    auto outcome = upload(c.booklet);
    ASSERT_FALSE(outcome.ok()) << c.message;
    EXPECT_EQ(outcome.error().message, c.message);
  }
  EXPECT_TRUE(server_.requests().empty());
}

// The file is opened only after prepare has asked for it, so a missing file costs one request and
// the local path appears in the error. This is also why a skipped booklet succeeds without its
// file.
TEST_F(UploadTest, UnreadableFileFailsAfterPrepareWithoutPut) {
  const std::string path = (dir_ / "gone.pdf").string();
  auto outcome = upload(full_booklet(path));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "failed to read local PDF " + path);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(UploadTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  // Two slashes are added, so removing just one would leave a double slash in the target and fail.
  ASSERT_TRUE(upload_booklet({full_booklet(write_file("B.pdf", "x")), full_batch()},
                             server_.base_url() + "//", kKey, *client_)
                  .ok());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The PUT at index 1 is left out because its URL comes from the prepare reply, not from the base
  // URL.
  EXPECT_EQ(requests[0].target, UploadServer::kPreparePath);
  EXPECT_EQ(requests[2].target, UploadServer::kCommitPath);
}

}  // namespace
}  // namespace qv::sync

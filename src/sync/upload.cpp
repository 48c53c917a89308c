#include "sync/upload.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/read_file.h"
#include "core/records_json.h"

namespace qv::sync {
namespace {

constexpr const char* kPreparePath = "/v1/scanner/upload/prepare";
constexpr const char* kCommitPath = "/v1/scanner/upload/commit";
constexpr const char* kDecodeError = "error decoding response body";

// nlohmann::json keeps object members sorted by name, which is the order the server is sent.
using SortedJson = nlohmann::json;

std::optional<std::string> barcode_type_of(const std::string& id_type) {
  if (id_type == "barcode") return "barcode";
  if (id_type == "ocr") return "icr";
  if (id_type == "qr") return "qr";
  return std::nullopt;
}

// The last component of the path, ignoring trailing "/" and "." components; none when the
// path has no such component, ends in "..", or the name is not valid UTF-8.
std::optional<std::string> last_component(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last.empty() || last == ".." || !is_valid_utf8(last)) return std::nullopt;
  return std::string(last);
}

std::string file_name_of(const Booklet& booklet) {
  return last_component(booklet.pdf_path.value_or("")).value_or("booklet.pdf");
}

// Text with every invalid UTF-8 byte written as U+FFFD, so odd bytes in a record's text never
// stop a request from being built.
std::string json_text(const SortedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An optional text member: absent and null read as none; any other type is an error.
bool read_optional_text(const SortedJson& object, const char* name,
                        std::optional<std::string>& out) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// "{what} ({status}): {body}" for a reply outside 200-299; a body cut off on the way counts
// as empty.
Error status_error(const std::string& what, const HttpResponse& response) {
  const std::string_view body = response.body_complete ? response.body : std::string_view();
  return Error(what + " (" + status_text(response.status) + "): " + body_text(body));
}

// A POST to the organisation's server. A redirect is its reply, never followed: followed, a
// 301 to 303 turns the POST into a GET whose 2xx would pass for the commit the server never saw.
HttpRequest json_post(const std::string& url, const std::string& api_key, std::string body) {
  return HttpRequest{"POST",
                     url,
                     {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}},
                     std::move(body),
                     /*follow_redirects=*/false};
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::vector<PrepareResult>> decode_prepare_reply(std::string_view body) {
  const SortedJson reply = SortedJson::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return Error(kDecodeError);
  const auto results = reply.find("results");
  if (results == reply.end() || !results->is_array()) return Error(kDecodeError);
  std::vector<PrepareResult> decoded;
  for (const auto& item : *results) {
    if (!item.is_object()) return Error(kDecodeError);
    const auto status = item.find("status");
    if (status == item.end() || !status->is_string()) return Error(kDecodeError);
    PrepareResult result;
    result.status = status->get<std::string>();
    if (!read_optional_text(item, "sheetId", result.sheet_id) ||
        !read_optional_text(item, "signedUploadUrl", result.signed_upload_url) ||
        !read_optional_text(item, "reason", result.reason)) {
      return Error(kDecodeError);
    }
    decoded.push_back(std::move(result));
  }
  return decoded;
}

nlohmann::json upload_record(const Booklet& booklet, const Batch& batch) {
  SortedJson record = SortedJson::object();
  if (!booklet.roll_number.empty()) record["rollNumber"] = booklet.roll_number;
  if (!booklet.barcode_data.empty()) record["barcodeData"] = booklet.barcode_data;
  if (auto type = barcode_type_of(booklet.id_type)) record["barcodeType"] = *type;
  if (!batch.scanning_center_id.empty()) record["scanningCenterId"] = batch.scanning_center_id;
  record["uploadContentHash"] = booklet.sha256.value_or("");
  record["digitizedAt"] = booklet.created_at;
  record["pageCount"] = booklet.actual_pages;
  record["mainPageCount"] = booklet.main_pages;
  record["supplementaryCount"] = booklet.supplementary_count;
  return record;
}

Result<UploadOutcome> upload_booklet(const SyncCandidate& candidate, const std::string& base_url,
                                     const std::string& api_key, HttpClient& client) {
  const Booklet& booklet = candidate.booklet;
  if (!booklet.pdf_path) return Error("booklet has no pdf_path");
  if (!booklet.sha256) return Error("booklet has no sha256");

  const SortedJson record = upload_record(booklet, candidate.batch);
  const std::string file_name = file_name_of(booklet);
  SortedJson item = {{"fileName", file_name},
                     {"questionPaperId", candidate.batch.question_paper_id},
                     {"contentHash", *booklet.sha256},
                     {"record", record}};
  const SortedJson prepare_body = {{"items", SortedJson::array({item})}};

  auto prepared =
      client.send(json_post(join_url(base_url, kPreparePath), api_key, json_text(prepare_body)));
  if (!prepared) return Error("network error during upload/prepare", prepared.error().full_text());
  if (!is_success(prepared->status)) return status_error("prepare failed", *prepared);

  // A body cut off on the way cannot be decoded, whatever part of it arrived.
  if (!prepared->body_complete) return Error(kDecodeError, "reply body cut off");
  auto results = decode_prepare_reply(prepared->body);
  if (!results) return results.error();
  if (results->empty()) return Error("empty results from prepare");
  const PrepareResult& first = results->front();

  if (first.status == "SKIPPED") {
    return UploadOutcome{UploadOutcome::Kind::kSkipped, first.sheet_id.value_or("")};
  }
  if (first.status != "UPLOAD" && first.status != "REPLACED") {
    return Error("prepare rejected item (" + first.status + "): " + first.reason.value_or(""));
  }
  if (!first.sheet_id) return Error("missing sheetId from prepare");
  if (!first.signed_upload_url) return Error("missing signedUploadUrl from prepare");

  auto bytes = read_whole_file(*booklet.pdf_path);
  if (!bytes) {
    return Error("failed to read local PDF " + *booklet.pdf_path, bytes.error().full_text());
  }

  const char* content_type =
      ends_with(file_name, ".qvenc") ? "application/octet-stream" : "application/pdf";
  // The file goes to the signed URL as handed out and nowhere else: a redirect is the PUT's
  // reply, never followed (followed, a 302 would send the PUT on without its body and its
  // 2xx would pass for the upload; a 307 would hand the file to another host).
  auto put = client.send(HttpRequest{"PUT",
                                     *first.signed_upload_url,
                                     {{"Content-Type", content_type}},
                                     std::move(*bytes),
                                     /*follow_redirects=*/false});
  if (!put) {
    return Error("network error uploading PDF to GCS signed URL", put.error().full_text());
  }
  // A 2xx reply is success even when its body was cut off: that body is never read.
  if (!is_success(put->status)) return status_error("GCS upload failed", *put);

  const SortedJson commit_body = {{"sheetId", *first.sheet_id}, {"record", record}};
  auto committed =
      client.send(json_post(join_url(base_url, kCommitPath), api_key, json_text(commit_body)));
  if (!committed) {
    return Error("network error during upload/commit", committed.error().full_text());
  }
  if (!is_success(committed->status)) return status_error("commit failed", *committed);

  return UploadOutcome{UploadOutcome::Kind::kUploaded, *first.sheet_id};
}

}  // namespace qv::sync

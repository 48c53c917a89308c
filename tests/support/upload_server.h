// The organisation's stand-in (OrgServer) scripted for the upload endpoints and the cloud
// storage behind their signed URLs: POST /v1/scanner/upload/prepare, PUT /storage/<name> and
// POST /v1/scanner/upload/commit. It listens from construction on.
//
// Until the test sets its own script, prepare answers UPLOAD with the sheet id "sheet-" + the
// item's contentHash and a signed URL on this server (storage_url of the item's fileName,
// with a query), and the other two answer 200.
#pragma once

#include <string>
#include <vector>

#include "support/org_server.h"

namespace qv::test {

class UploadServer : public OrgServer {
 public:
  using Exchange = Received;

  static constexpr const char* kPreparePath = "/v1/scanner/upload/prepare";
  static constexpr const char* kCommitPath = "/v1/scanner/upload/commit";
  static constexpr const char* kStoragePrefix = "/storage/";

  UploadServer();

  void on_prepare(Script script) { on("POST", kPreparePath, std::move(script)); }
  void on_put(Script script) { on("PUT", std::string(kStoragePrefix) + "*", std::move(script)); }
  void on_commit(Script script) { on("POST", kCommitPath, std::move(script)); }

  // "http://127.0.0.1:PORT".
  std::string base_url() const { return url(""); }
  // The signed URL of an object on this server: base_url() + "/storage/" + name.
  std::string storage_url(const std::string& name) const {
    return base_url() + kStoragePrefix + name;
  }

  // Every request received so far, in arrival order.
  std::vector<Exchange> requests() const { return received(); }
  // Those whose path is `path`.
  std::vector<Exchange> requests_to(const std::string& path) const { return received_at(path); }
  // Those with the method PUT.
  std::vector<Exchange> puts() const;

  // The answer prepare gives without a script: UPLOAD, sheet id "sheet-" + contentHash, and
  // a signed URL on this server for the item's fileName.
  Reply upload_reply(const Exchange& prepare) const;

  // A prepare reply body with one result: `status`, and each other member only when its
  // value is not empty.
  static std::string prepare_reply(const std::string& status, const std::string& sheet_id = "",
                                   const std::string& signed_url = "",
                                   const std::string& reason = "");
};

}  // namespace qv::test

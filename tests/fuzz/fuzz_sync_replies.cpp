// Replies of the organisation's server: the bootstrap reply and the upload prepare reply, and
// the text the station makes of any reply body for its messages.
//
// Input: the first byte picks the reply, the rest is its body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/bootstrap.h"
#include "sync/http_client.h"
#include "sync/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto reply = qv::sync::parse_bootstrap(body);
      if (!reply && reply.error().message != qv::sync::kInvalidBootstrap) std::abort();
      break;
    }
    case 1: {
      auto results = qv::sync::decode_prepare_reply(body);
      if (results) {
        for (const auto& r : *results) (void)r.status.size();
      }
      break;
    }
    default: {
      (void)qv::sync::body_text(body);
      (void)qv::sync::status_text(static_cast<long>(data[0]) * 3);
      break;
    }
  }
  return 0;
}

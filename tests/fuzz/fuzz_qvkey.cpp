// .qvkey texts as the operator may import them: the profile decoder and the RSA key check.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "output/encryption.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = qv::import_encryption_profile(text);
  if (record) {
    // An accepted profile always names its key and can be summarised.
    if (record->key_id.empty()) std::abort();
    (void)qv::summarize_encryption_key(*record);
  } else if (record.error().message.empty()) {
    std::abort();
  }
  return 0;
}

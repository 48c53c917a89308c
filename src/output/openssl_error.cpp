/*
 * Empties the calling thread's OpenSSL error queue into one text, or drops it; openssl_error uses
 * that text as the cause and leaves the cause out when nothing was queued.
 */
#include "output/openssl_error.h"

#include <openssl/err.h>

namespace qv {

std::string take_openssl_errors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

Error openssl_error(std::string message) {
  std::string why = take_openssl_errors();
  if (why.empty()) return Error(std::move(message));
  return Error(std::move(message), std::move(why));
}

void clear_openssl_errors() {
  ERR_clear_error();
}

}  // namespace qv

// The one adapter between OpenSSL's per-thread error queue and the station's Error value.
//
// Every OpenSSL call that fails leaves one or more entries on the calling thread's queue;
// openssl_error() takes them all off, so a later failure never reports an earlier cause.
#pragma once

#include <string>

#include "core/result.h"

namespace qv {

// An Error with `message` as its outer message and the queued OpenSSL reasons, oldest first
// and joined by "; ", as its cause (no cause when the queue is empty). Empties the queue.
Error openssl_error(std::string message);

// The queued OpenSSL reasons as one text ("" when none); empties the queue.
std::string take_openssl_errors();

// Drops whatever an earlier call left on the queue, before a call whose failure is expected.
void clear_openssl_errors();

}  // namespace qv

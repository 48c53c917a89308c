/*
 * Compares each name with the environment's choice, held in a static initialised once; an unset
 * variable matches nothing.
 */
#include "core/crash_point.h"

#include <signal.h>

#include <cstdlib>
#include <string>

namespace qv {

void crash_point(std::string_view name) {
  static const std::string chosen = [] {
    const char* value = std::getenv("QV_CRASH_AT");
    return std::string(value ? value : "");
  }();
  if (!chosen.empty() && chosen == name) ::raise(SIGKILL);
}

}  // namespace qv

// Named points where a test may have the station die as a crash or a power cut would end it.
//
// The environment variable QV_CRASH_AT names at most one point; when the process reaches it,
// it kills itself with SIGKILL, so nothing after that point runs, not even a destructor. The
// variable is read once. Without it, a point costs a comparison.
#pragma once

#include <string_view>

namespace qv {

void crash_point(std::string_view name);

}  // namespace qv

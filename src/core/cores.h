// How many cores this process may run on.
#pragma once

#include <cstddef>

namespace qv {

// The CPUs of the process's affinity mask (what `taskset` or a container leaves it), at least
// 1; std::thread::hardware_concurrency() counts every CPU of the machine instead, and a
// parallel step sized by it on a pinned station would hold that many pages in memory at once
// for no speed.
std::size_t usable_cores();

}  // namespace qv

/*
 * Counts the CPUs in the calling thread's affinity mask, falling back to the hardware count if
 * that fails.
 */
#include "core/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace qv {

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace qv

// Test material made once for a whole test run and shared by every test process: ctest runs
// each test in a process of its own, so material a suite makes "once" in memory would be made
// again for every one of its tests.
//
// The folder lives in the build tree (QV_SHARED_FIXTURES/NAME). The first process that asks
// makes it under an exclusive lock, into a fresh folder that takes the final name only once
// `make` has returned; the others wait on the lock and then read it. Material that changes
// must change its NAME (a version suffix), since a finished folder is never made again.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace qv::test {

// The folder NAME, made by `make(folder)` if no finished one exists yet. Throws
// std::runtime_error when `make` throws or the folder cannot be made; nothing half-made stays.
std::filesystem::path shared_fixture(const std::string& name,
                                     const std::function<void(const std::filesystem::path&)>& make);

}  // namespace qv::test

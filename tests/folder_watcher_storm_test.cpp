// The folder watcher under load: bursts of page files, renames and deletions mixed in, and a
// kernel notification queue that overflows for real. A file written and closed is taken at its
// close, one that never reports a close (a file left behind by an overflow) once its size has
// held for 250 ms; the suite fills a 16-entry queue with a burst of 56 files and mixes 30 files
// with the slow cases; scripts/soak.sh runs the same tests through the station's own 256-entry
// queue with a thousand files each (QV_STORM_CAPACITY, QV_STORM_FILES and
// QV_STORM_MIXED_FILES).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/folder_watcher.h"
#include "capture/page_queue.h"
#include "support/files.h"
#include "support/images.h"
#include "support/temp_dir.h"
#include "support/watch_files.h"
#include "support/watch_log.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::append_file;
using test::write_file;

constexpr auto kOneFile = 10s;  // far above the ~300 ms the size rule takes
constexpr auto kGivenUp = 8000ms;

// The figure set in the environment, or the suite's own.
std::size_t count_from_env(const char* name, std::size_t suite_count) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoul(value) : suite_count;
}

std::string page_name(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "page-%04zu.jpg", i);
  return name;
}

class FolderWatcherStorm : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path made = tmp_ / "made.jpg";
    test::magick({"-size", "8x8", "xc:gray50", made.string()});
    jpeg_ = test::read_bytes(made);
    ASSERT_TRUE(jpeg_.starts_with("\xFF\xD8") && jpeg_.ends_with("\xFF\xD9")) << "not a JPEG";
    fs::create_directories(outside_);
  }

  void start_watching(std::size_t capacity) {
    queue_ = std::make_shared<PageQueue>(capacity);
    auto started = FolderWatcher::start(dir_, queue_);
    if (!started) throw std::runtime_error(started.error().full_text());
    watcher_ = std::move(*started);
  }

  // The file names of the next `count` entries, each awaited for at most `bound`, with `pause`
  // before each take; stops early at an entry that does not come.
  std::vector<std::string> take(std::size_t count, std::chrono::milliseconds bound,
                                std::chrono::milliseconds pause = 0ms) {
    std::vector<std::string> names;
    while (names.size() < count) {
      std::this_thread::sleep_for(pause);
      const auto got = queue_->pop_for(bound);
      if (!got) break;
      const fs::path path = got->source_path;
      EXPECT_EQ(path.parent_path(), dir_) << path;
      names.push_back(path.filename().string());
    }
    return names;
  }

  // The JPEG cut short of its end marker, as a camera leaves it midway through a save.
  std::string jpeg_head() const { return jpeg_.substr(0, jpeg_.size() - 2); }

  test::TempDir tmp_;
  fs::path dir_ = tmp_ / "watch";
  fs::path outside_ = tmp_ / "outside";
  std::string jpeg_;
  std::shared_ptr<PageQueue> queue_;
  std::unique_ptr<FolderWatcher> watcher_;
};

TEST_F(FolderWatcherStorm, BurstIsTakenOnceInOrderThroughAFullQueue) {
  // A full queue holds the watcher back the same way whatever its size.
  const std::size_t capacity = count_from_env("QV_STORM_CAPACITY", 16);
  const std::size_t count = count_from_env("QV_STORM_FILES", capacity + 40);
  ASSERT_GT(count, capacity + 1) << "the burst must fill the queue";
  start_watching(capacity);
  test::WatchReadProbe probe(dir_);

  std::vector<std::string> names;
  for (std::size_t i = 1; i <= count; ++i) {
    names.push_back(page_name(i));
    write_file(dir_ / names.back(), jpeg_);
  }
  // Nothing is taken until the watcher checks the file after a full queue's worth; its push
  // then waits for room instead of dropping the file or moving on.
  ASSERT_TRUE(probe.wait_for_read(names[capacity], 2s * (capacity + 1)))
      << "the watcher never reached file " << capacity + 1;
  EXPECT_FALSE(probe.wait_for_read(names[capacity + 1], 1s)) << "went on past a full queue";

  EXPECT_EQ(take(count, kOneFile, 20ms), names);
  EXPECT_FALSE(queue_->pop_for(500ms)) << "an extra entry";
}

// What the steps of the mixed run work with.
struct StepFiles {
  fs::path dir;
  fs::path outside;  // on the same file system, for renames into the folder
  std::string jpeg;
  std::string head;  // the JPEG without its end marker
};

// How a step of the mixed run treats its page file, named by the step.
struct Step {
  const char* what;
  bool lands;  // the file ends up complete in the folder under the step's name
  void (*run)(const StepFiles& f, const std::string& name);
};

// Steps that cost the watcher nothing beyond the usual wait.
const Step kQuickSteps[] = {
    {"written in place", true,
     [](const StepFiles& f, const std::string& name) { write_file(f.dir / name, f.jpeg); }},
    {"written elsewhere and moved in", true,
     [](const StepFiles& f, const std::string& name) {
       write_file(f.outside / name, f.jpeg);
       fs::rename(f.outside / name, f.dir / name);
     }},
    {"written under a temporary name and renamed in the folder", true,
     [](const StepFiles& f, const std::string& name) {
       write_file(f.dir / (name + ".part"), f.jpeg);
       fs::rename(f.dir / (name + ".part"), f.dir / name);
     }},
    {"written in two pieces", true,
     [](const StepFiles& f, const std::string& name) {
       write_file(f.dir / name, f.head);
       append_file(f.dir / name, "\xFF\xD9");
     }},
    {"deleted half-written and saved again", true,
     [](const StepFiles& f, const std::string& name) {
       write_file(f.dir / name, f.head);
       fs::remove(f.dir / name);
       write_file(f.dir / name, f.jpeg);
     }},
};

// Steps that leave a page name behind which never becomes a page: the file goes away, and the
// watcher lets the name go as soon as it finds it gone.
const Step kGivenUpSteps[] = {
    {"deleted half-written", false,
     [](const StepFiles& f, const std::string& name) {
       write_file(f.dir / name, f.head);
       fs::remove(f.dir / name);
     }},
    // Closed, a complete file is a page at once; removed before the close, it never was one.
    {"deleted complete before its writer closed it", false,
     [](const StepFiles& f, const std::string& name) {
       test::OpenFile file(f.dir / name);
       file.write(f.jpeg);
       fs::remove(f.dir / name);
     }},
    {"begun as another page name, renamed in the folder, then completed", true,
     [](const StepFiles& f, const std::string& name) {
       const fs::path draft = f.dir / ("draft-" + name);
       write_file(draft, f.head);
       fs::rename(draft, f.dir / name);
       append_file(f.dir / name, "\xFF\xD9");
     }},
};

TEST_F(FolderWatcherStorm, WithRenamesAndDeletionsEveryCompleteFileIsTakenOnceInOrder) {
  const std::size_t count = count_from_env("QV_STORM_MIXED_FILES", 30);
  // Spread thinly, as they were when each held the watcher for the full 8 s.
  const std::size_t given_up = std::max<std::size_t>(std::size(kGivenUpSteps), count / 50);
  const std::size_t every = count / given_up + 1;
  start_watching(PageQueue::kDefaultCapacity);
  const StepFiles files{dir_, outside_, jpeg_, jpeg_head()};

  std::vector<std::string> expected;
  std::size_t quick = 0, slow = 0;
  for (std::size_t i = 1; i <= count + given_up; ++i) {
    const Step& step = i % every == 0 && slow < given_up
                           ? kGivenUpSteps[slow++ % std::size(kGivenUpSteps)]
                           : kQuickSteps[quick++ % std::size(kQuickSteps)];
    const std::string name = page_name(i);
    SCOPED_TRACE(name + ": " + step.what);
    step.run(files, name);
    if (step.lands) expected.push_back(name);
  }
  ASSERT_EQ(slow, given_up);
  write_file(dir_ / "last.jpg", jpeg_);
  expected.push_back("last.jpg");

  // Given-up names sit between taken ones; at most two follow each other.
  EXPECT_EQ(take(expected.size(), kOneFile + 2 * kGivenUp, 5ms), expected);
  EXPECT_FALSE(queue_->pop_for(500ms)) << "an extra entry";
}

// Writes one byte `times` times, alternating between two files so that no notification can be
// merged into the one before it.
void alternate_writes(const fs::path& a, const fs::path& b, long times) {
  const int fds[2] = {::open(a.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644),
                      ::open(b.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  for (long i = 0; i < times; ++i) ASSERT_EQ(::write(fds[i % 2], "x", 1), 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(FolderWatcherStorm, OverflowIsLoggedMissedFilesAreTakenAndWatchingGoesOn) {
  long max_events = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
  if (max_events <= 0) GTEST_SKIP() << "fs.inotify.max_queued_events cannot be read";
  if (max_events > 2'000'000) GTEST_SKIP() << "a queue of " << max_events << " is too big";

  fs::create_directories(dir_);
  write_file(dir_ / "old.jpg", jpeg_);
  write_file(dir_ / "old-changed.jpg", jpeg_head());
  test::WatchLogCapture log;
  // A one-entry queue holds the thread back after two files, as a full 256-entry one would
  // after 257: while nothing is taken it reads no notifications.
  start_watching(1);
  write_file(dir_ / "gate-1.jpg", jpeg_);
  write_file(dir_ / "gate-2.jpg", jpeg_);
  // Far more notifications than the kernel keeps; the thread has read a few hundred at most.
  ASSERT_NO_FATAL_FAILURE(
      alternate_writes(dir_ / "flood-a.txt", dir_ / "flood-b.txt", max_events + 5000));

  // Their notifications are lost. They are taken in the order in which they landed (or, for the
  // file that was there before the start, changed), whatever their names.
  const char* missed[] = {"z-missed.jpg", "y-missed.png", "old-changed.jpg", "x-missed.jpg"};
  for (const char* name : missed) {
    std::this_thread::sleep_for(50ms);  // a clear step between status-change times
    if (std::string(name) == "old-changed.jpg") {
      append_file(dir_ / name, "\xFF\xD9");
    } else {
      write_file(outside_ / name, jpeg_);
      fs::rename(outside_ / name, dir_ / name);
    }
  }
  fs::create_directory(dir_ / "sub");
  write_file(dir_ / "sub" / "inner.jpg", jpeg_);

  std::vector<std::string> expected = {"gate-1.jpg", "gate-2.jpg"};
  expected.insert(expected.end(), std::begin(missed), std::end(missed));
  EXPECT_EQ(take(expected.size(), kGivenUp + kOneFile), expected);
  EXPECT_TRUE(log.has_line_starting("folder watcher error: notification queue overflowed"));

  // The watcher goes on.
  write_file(dir_ / "after-1.jpg", jpeg_);
  write_file(outside_ / "after-2.jpg", jpeg_);
  fs::rename(outside_ / "after-2.jpg", dir_ / "after-2.jpg");
  EXPECT_EQ(take(2, kGivenUp + kOneFile), (std::vector<std::string>{"after-1.jpg", "after-2.jpg"}));
  EXPECT_FALSE(queue_->pop_for(500ms)) << "an extra entry";
  watcher_->stop();
  EXPECT_TRUE(watcher_->join_for(kOneFile));  // before the log capture goes away
}

}  // namespace
}  // namespace qv

/*
 * Exercises the page capture path with real files and threads: a bounded queue, the file name
 * filter, the test of whether a file is complete, and the folder watcher that joins them. The
 * readiness tests either step a FileReadiness with made-up times or block in wait_until_ready
 * while another thread writes. The watcher tests share a fixture whose hooks record reports under
 * a mutex while the test pops names from the queue; files written after start_watching travel from
 * the folder through the watcher's thread to that queue. Since entries come out in the order their
 * names appeared, many tests write a marker file last: if the marker is the next entry, nothing
 * written before it was wrongly taken.
 */
#include "capture/folder_watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capture/page_queue.h"
#include "support/temp_dir.h"
#include "support/watch_files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::append_file;
using test::filler_bytes;
using test::jpeg_bytes;
using test::write_at;
using test::write_file;

// Turns a hang into a failure. It is shorter than the 8 s readiness limit, so an entry that
// arrives within it did not have to wait for an earlier file to be given up.
constexpr auto kBounded = 5s;

CapturedFile entry(const std::string& name) {
  return {name, "t"};
}

// ---------------------------------------------------------------------------------- queue

TEST(WatchQueue, KeepsOrderBetweenAProducerAndAConsumerThread) {
  // With room for 4 of the 500 entries, push has to wait whenever the producer gets that far
  // ahead, so the order is checked across blocking and waking as well.
  auto queue = std::make_shared<PageQueue>(4);
  std::thread producer([queue] {
    for (int i = 0; i < 500; ++i) queue->push(entry(std::to_string(i)));
    queue->close_producer();
  });
  for (int i = 0; i < 500; ++i) {
    const auto got = queue->pop_for(kBounded);
    ASSERT_TRUE(got) << "entry " << i;
    ASSERT_EQ(got->source_path, std::to_string(i));
  }
  producer.join();
  // The join guarantees that the producer's end is closed, so an empty result here means the end
  // of the queue and not a slow producer.
  EXPECT_FALSE(queue->pop_for(kBounded));
}

TEST(WatchQueue, FullQueueHoldsPushUntilAnEntryIsTaken) {
  PageQueue queue(2);
  ASSERT_TRUE(queue.push(entry("a")));
  ASSERT_TRUE(queue.push(entry("b")));
  auto third = std::async(std::launch::async, [&] { return queue.push(entry("c")); });
  // A push that returned, with either result, would make the future ready, so a timeout means the
  // call is still blocked.
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout) << "push into a full queue";
  EXPECT_EQ(queue.pop_for(kBounded)->source_path, "a");
  // Checked before get(), which has no time limit of its own.
  ASSERT_EQ(third.wait_for(kBounded), std::future_status::ready);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(queue.pop_for(kBounded)->source_path, "b");
  EXPECT_EQ(queue.pop_for(kBounded)->source_path, "c");
}

TEST(WatchQueue, ClosedConsumerEndReleasesABlockedPushAndRefusesLaterOnes) {
  PageQueue queue(1);
  ASSERT_TRUE(queue.push(entry("a")));
  auto blocked = std::async(std::launch::async, [&] { return queue.push(entry("b")); });
  // The other thread may not have reached its push yet. Either order gives the same result: a
  // waiting push is released with false, a later one is refused with false.
  queue.close_consumer();
  ASSERT_EQ(blocked.wait_for(kBounded), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(queue.push(entry("c")));
  // "a" was accepted and not popped, yet it is no longer handed out once the consumer's end is
  // closed.
  EXPECT_FALSE(queue.pop_for(0ms));
}

TEST(WatchQueue, ClosedProducerEndLetsTheConsumerDrainThenEnds) {
  PageQueue queue;
  // This pop has no time limit, so it can end by the push below or by the producer's end closing,
  // and the value tells which.
  auto waiting = std::async(std::launch::async, [&] { return queue.pop(); });
  ASSERT_TRUE(queue.push(entry("a")));
  ASSERT_EQ(waiting.wait_for(kBounded), std::future_status::ready);
  EXPECT_EQ(waiting.get()->source_path, "a");

  ASSERT_TRUE(queue.push(entry("b")));
  ASSERT_TRUE(queue.push(entry("c")));
  auto drained = std::async(std::launch::async, [&] {
    std::vector<std::string> names;
    while (auto got = queue.pop()) names.push_back(got->source_path);
    return names;
  });
  // Closing comes after both pushes, so the loop must still hand out "b" and "c" before pop
  // returns empty. Without the close the draining thread would wait for a third entry for good.
  queue.close_producer();
  ASSERT_EQ(drained.wait_for(kBounded), std::future_status::ready) << "pop after the end";
  EXPECT_EQ(drained.get(), (std::vector<std::string>{"b", "c"}));
}

// ---------------------------------------------------------------------------------- names

TEST(WatchFilter, AcceptsTheSixImageExtensionsInAnyCase) {
  // Just the last extension counts, so "old.tar.png" passes and "a.jpg.part" does not. The rows
  // with bytes above 0x7F, some of them not valid UTF-8, must be refused like any other unknown
  // extension.
  const struct {
    const char* name;
    bool expected;
  } cases[] = {
      {"PAGE001.JPG", true},
      {"scan.tiff", true},
      {"a.bmp", true},
      {"x.png", true},
      {"y.jpeg", true},
      {"z.TIF", true},
      {"Mixed.JpEg", true},
      {"old.tar.png", true},
      {"a.webp", false},
      {"a.gif", false},
      {"a.jpe", false},
      {"noext", false},
      {"jpg", false},
      {"a.", false},
      {"a.jpg.part", false},
      {"a.png~", false},
      {"a.\xC3\xA9", false},
      {"a.jp\xFF", false},
      {"a.\xFF\xFE", false},
      // A dot-file's whole name is its stem, so it has no extension at all.
      {".jpg", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_page_image(fs::path("/watch") / c.name), c.expected) << c.name;
  }
  EXPECT_FALSE(is_page_image("/watch/folder.jpg/notes")) << "only the file's own name counts";
}

// ------------------------------------------------------------------------------ readiness

TEST(WatchReadiness, ReadyOnlyOnceTheWriterIsDone) {
  using Writer = std::function<void(const fs::path&, test::WatchReadProbe&, std::atomic<bool>&)>;
  // Each writer raises its flag just before the write that completes the file. Raising it after
  // the write would leave a gap in which a correct "ready" could be seen with the flag still down.
  const struct {
    const char* name;
    const char* file;
    Writer write;
    bool reads_content;
  } cases[] = {
      {"png of stable size, content never read", "a.png",
       [](const fs::path& p, auto&, auto& last) {
         last = true;
         write_file(p, filler_bytes(100));
       },
       false},
      {"jpeg written in pieces with pauses shorter than the stable period", "b.jpg",
       [](const fs::path& p, auto&, auto& last) {
         write_file(p, jpeg_bytes(40, false));
         // The pauses of 100 ms stay under the 250 ms stable period, so each append restarts the
         // period, and the roughly 400 ms of writing must not be taken for a finished file.
         for (int i = 0; i < 4; ++i) {
           std::this_thread::sleep_for(100ms);
           append_file(p, filler_bytes(40));
         }
         last = true;
         append_file(p, "\xFF\xD9");
       },
       true},
      {"upper-case JPG completed after its markers were checked", "C.JPG",
       [](const fs::path& p, auto& probe, auto& last) {
         write_file(p, jpeg_bytes(64, false));
         // Holds the end marker back until the unfinished content has been read, so the file can
         // become ready only through a further check.
         ASSERT_TRUE(probe.wait_for_read("C.JPG", kBounded)) << "the wait never read the file";
         last = true;
         append_file(p, "\xFF\xD9");
       },
       true},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    // Set up before the writer and the wait begin, so that no read goes unnoticed.
    test::WatchReadProbe probe(tmp.path());
    std::atomic<bool> last_write_begun = false;
    auto writer =
        std::async(std::launch::async, [&] { c.write(tmp / c.file, probe, last_write_begun); });
    // The wait may begin before the writer has created the file; a file not there yet is waited
    // for like an unfinished one.
    EXPECT_EQ(wait_until_ready(tmp / c.file), Readiness::kReady) << c.name;
    EXPECT_TRUE(last_write_begun) << c.name << ": ready before the file was complete";
    writer.get();
    // The wait is over, so its reads have already happened and a short timeout is enough. For the
    // PNG the timeout is the expected outcome, because its readiness rests on size.
    EXPECT_EQ(probe.wait_for_read(c.file, 100ms), c.reads_content) << c.name;
  }
}

// The check a close or a rename-in asks for: a complete page file at once, whatever its size
// did before; anything else leaves the file to be waited for.
TEST(WatchReadiness, TheCheckAtTheCloseTakesOnlyACompleteFile) {
  test::TempDir tmp;
  // jpeg_bytes adds two bytes of start marker and two of end marker to its count, so 12 gives 16
  // bytes, the smallest size accepted here, and 11 gives 15, one too few.
  write_file(tmp / "sixteen.jpg", jpeg_bytes(12));
  write_file(tmp / "sixteen.png", filler_bytes(16));
  write_file(tmp / "fifteen.jpg", jpeg_bytes(11));
  write_file(tmp / "no_end.jpg", jpeg_bytes(100, false));
  // Carries the end marker but zeros in place of the start marker, to show that both ends are
  // checked.
  write_file(tmp / "no_start.jpeg", std::string(2, '\0') + filler_bytes(100) + "\xFF\xD9");
  fs::create_directory(tmp / "folder.png");
  // Points at a file that passes, so a refusal can come only from its being a link.
  fs::create_symlink(tmp / "sixteen.jpg", tmp / "link.jpg");
  const struct {
    const char* name;
    bool complete;
  } cases[] = {
      {"sixteen.jpg", true},    {"sixteen.png", true}, {"fifteen.jpg", false},
      {"no_end.jpg", false},    {"no_start.jpeg", false}, {"folder.png", false},
      {"link.jpg", false},      {"missing.jpg", false},
  };
  for (const auto& c : cases) {
    // A fresh object for each file, with no look() before the question: complete_now() needs no
    // size history. A missing file simply counts as not complete.
    const FileReadiness file(tmp / c.name, FileReadiness::Clock::now());
    EXPECT_EQ(file.complete_now(), c.complete) << c.name;
  }
}

// The size rule, stepped with given times: only a size held for 250 ms counts, and a change
// starts the period again.
TEST(WatchReadiness, TheSizeRuleWaitsForASizeHeldFor250Ms) {
  test::TempDir tmp;
  const fs::path path = tmp / "a.jpg";
  write_file(path, jpeg_bytes(100));
  // Times are handed in, not read from the clock, so the limits can be tested to the millisecond
  // without sleeping.
  const auto t0 = FileReadiness::Clock::now();
  FileReadiness file(path, t0);
  EXPECT_EQ(file.next_look(), t0) << "the first look is due at once";
  EXPECT_EQ(file.look(t0), std::nullopt);
  EXPECT_EQ(file.next_look(), t0 + 60ms);
  EXPECT_EQ(file.look(t0 + 249ms), std::nullopt);
  // The appended piece ends with an end marker too, so the markers stay valid and the refusals
  // that follow come from the size change alone.
  append_file(path, jpeg_bytes(10));  // still a whole JPEG, only longer
  // This look is the first to see the new size, so the period restarts at 300 ms, not at the
  // append. At 549 ms the size has been held for 249 ms, at 550 ms for the full 250.
  EXPECT_EQ(file.look(t0 + 300ms), std::nullopt);
  EXPECT_EQ(file.look(t0 + 549ms), std::nullopt);
  EXPECT_EQ(file.look(t0 + 550ms), Readiness::kReady);
}

TEST(WatchReadiness, AMissingFileIsGoneOnlyWhenItWasKnownToBeThere) {
  test::TempDir tmp;
  const auto t0 = FileReadiness::Clock::now();
  FileReadiness not_yet(tmp / "later.jpg", t0);
  EXPECT_EQ(not_yet.look(t0), std::nullopt) << "a file not there yet may still come";
  // A file that was not known to exist is waited for until the limit and then counts as not ready,
  // not as gone.
  EXPECT_EQ(not_yet.look(t0 + kReadinessLimit), Readiness::kNotReady);
  // The same absence ends the wait at the first look when the caller says the file had been there.
  FileReadiness known(tmp / "known.jpg", t0, /*existed=*/true);
  EXPECT_EQ(known.look(t0), Readiness::kGone);
}

// Each of these waits the full 8 s, so they run side by side.
TEST(WatchReadiness, NeverReadyFilesAreGivenUpAtTheLimit) {
  test::TempDir tmp;
  write_file(tmp / "sixteen.png", filler_bytes(16));
  fs::create_directory(tmp / "folder.png");
  // The target would become ready by itself, which leaves the link as the sole reason for giving
  // up.
  write_file(tmp / "target.png", filler_bytes(100));
  fs::create_symlink(tmp / "target.png", tmp / "link.png");
  write_file(tmp / "no_end.jpg", jpeg_bytes(100, false));
  write_file(tmp / "no_start.jpeg", "\x00\x00" + filler_bytes(100) + "\xFF\xD9");
  const char* names[] = {"sixteen.png", "folder.png",    "link.png",
                         "no_end.jpg",  "no_start.jpeg", "missing.png"};

  std::vector<std::future<std::pair<Readiness, std::chrono::steady_clock::duration>>> waits;
  for (const char* name : names) {
    // The path is built into the lambda's own copy, so the thread does not depend on the loop
    // variable. Six waits of 8 s each then take about 8 s together.
    waits.push_back(std::async(std::launch::async, [path = tmp / name] {
      const auto began = std::chrono::steady_clock::now();
      const Readiness r = wait_until_ready(path);
      return std::pair(r, std::chrono::steady_clock::now() - began);
    }));
  }
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const auto [readiness, waited] = waits[i].get();
    EXPECT_EQ(readiness, Readiness::kNotReady) << names[i];
    EXPECT_GE(waited, 8000ms) << names[i] << " given up before the limit";
  }
}

TEST(WatchReadiness, AFileThatGoesAwayIsLetGo) {
  test::TempDir tmp;
  write_file(tmp / "part.jpg", jpeg_bytes(100, false));
  auto wait = std::async(std::launch::async, [&] { return wait_until_ready(tmp / "part.jpg"); });
  // Gives the wait time to see the file once. If the rename came first, the path would look like a
  // file still to come, and the wait would run to the limit and end in kNotReady.
  std::this_thread::sleep_for(100ms);
  fs::rename(tmp / "part.jpg", tmp / "done.jpg");
  EXPECT_EQ(wait.get(), Readiness::kGone);
}

TEST(WatchReadiness, UnopenableFileIsAnError) {
  // Permission bits do not stop root from opening a file, so the case cannot be set up for that
  // user.
  if (geteuid() == 0) GTEST_SKIP() << "root opens any file";
  test::TempDir tmp;
  write_file(tmp / "locked.png", filler_bytes(100));
  ASSERT_EQ(chmod((tmp / "locked.png").c_str(), 0), 0);
  // A PNG's content is not read, but the file must still be openable: a size that holds steady is
  // not enough.
  EXPECT_EQ(wait_until_ready(tmp / "locked.png"), Readiness::kError);
}

// -------------------------------------------------------------------------------- watcher

class FolderWatcherTest : public ::testing::Test {
 protected:
  // Uses dir_ and queue_ as they are at the call, so a test that wants other values sets them
  // first. A failed start throws, which ends the test at once instead of leaving watcher_ null.
  void start_watching() {
    WatcherHooks hooks;
    hooks.file_given_up = [this](const fs::path& file, Readiness why) {
      // The hooks may run on the watcher's thread while the test reads the list, so both sides
      // take the lock.
      std::lock_guard lock(reports_mutex_);
      reports_.push_back(file.filename().string() +
                         (why == Readiness::kError ? " error" : " not ready"));
    };
    hooks.folder_gone = [this] {
      std::lock_guard lock(reports_mutex_);
      reports_.push_back("folder gone");
    };
    auto started = FolderWatcher::start(dir_, queue_, std::move(hooks));
    if (!started) throw std::runtime_error(started.error().full_text());
    watcher_ = std::move(*started);
  }
  // What the hooks were told so far, in order.
  std::vector<std::string> reports() {
    std::lock_guard lock(reports_mutex_);
    return reports_;
  }
  // The file name of the next queued entry (checking its path), or "(none)" after `timeout`.
  std::string next(std::chrono::milliseconds timeout = kBounded) {
    const auto got = queue_->pop_for(timeout);
    if (!got) return "(none)";
    const fs::path path = got->source_path;
    EXPECT_EQ(path.parent_path(), dir_) << path;
    return path.filename().string();
  }

  // Declared before dir_, whose initialiser uses it.
  test::TempDir tmp_;
  // Not created here: start() makes the folder, so tests that need files in it beforehand create
  // it themselves.
  fs::path dir_ = tmp_ / "watch";
  // Shared with the watcher, so the test can still pop entries after watcher_ has been dropped.
  std::shared_ptr<PageQueue> queue_ = std::make_shared<PageQueue>();
  std::unique_ptr<FolderWatcher> watcher_;
  std::mutex reports_mutex_;
  std::vector<std::string> reports_;
};

TEST_F(FolderWatcherTest, QuickFilesArriveInNotificationOrder) {
  start_watching();
  const char* names[] = {"p1.png", "p2.jpg", "P3.TIF"};
  for (const char* name : names) {
    // JPEGs need valid markers to be taken; for the other types any content of sufficient size
    // will do.
    write_file(dir_ / name, std::string(name).ends_with("jpg") ? jpeg_bytes(50) : filler_bytes(50));
  }
  std::string previous_time;
  for (const char* name : names) {
    const auto got = queue_->pop_for(kBounded);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->source_path, (dir_ / name).string());
    EXPECT_TRUE(got->captured_at.ends_with("+00:00")) << got->captured_at;
    // The times share one offset and are compared as text. Equal times are accepted, since files
    // can arrive close together.
    EXPECT_LE(previous_time, got->captured_at) << name;
    previous_time = got->captured_at;
  }
}

TEST_F(FolderWatcherTest, EachNameIsTakenOnceWhateverHappensToTheFileLater) {
  start_watching();
  write_file(dir_ / "a.jpg", jpeg_bytes(30, false));
  // Each append closes the file again while it is still incomplete, so the check at a close has to
  // refuse it several times before the end marker arrives.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(80ms);
    append_file(dir_ / "a.jpg", filler_bytes(30));
  }
  append_file(dir_ / "a.jpg", "\xFF\xD9");
  ASSERT_EQ(next(), "a.jpg");

  append_file(dir_ / "a.jpg", filler_bytes(10));  // modified after being taken
  fs::remove(dir_ / "a.jpg");
  // Complete and new, but under a name already taken, so it must not be queued. If it were, it
  // would come out ahead of the marker.
  write_file(dir_ / "a.jpg", jpeg_bytes(80));  // deleted and saved again
  write_file(dir_ / "marker.png", filler_bytes(50));
  EXPECT_EQ(next(), "marker.png");
}

TEST_F(FolderWatcherTest, SubfoldersDirectoriesAndOtherFilesAreNotTaken) {
  start_watching();
  fs::create_directory(dir_ / "sub");
  write_file(dir_ / "sub" / "inner.png", filler_bytes(50));
  fs::create_directory(dir_ / "folder.jpg");
  write_file(dir_ / "notes.txt", filler_bytes(50));
  write_file(dir_ / "photo.webp", filler_bytes(50));
  write_file(dir_ / "marker.png", filler_bytes(50));
  // Arriving within 5 s also shows that folder.jpg, despite its name, did not hold up the queue
  // for the 8 s limit.
  EXPECT_EQ(next(), "marker.png");
  EXPECT_EQ(next(300ms), "(none)");
}

TEST_F(FolderWatcherTest, FilesMovedInAreTaken) {
  start_watching();
  write_file(tmp_ / "outside.png", filler_bytes(50));
  fs::rename(tmp_ / "outside.png", dir_ / "moved.png");
  // The .part name is not a page image, so the page is first considered when the rename gives it
  // its final name.
  write_file(dir_ / "p.jpg.part", jpeg_bytes(50));
  fs::rename(dir_ / "p.jpg.part", dir_ / "p.jpg");
  EXPECT_EQ(next(), "moved.png");
  EXPECT_EQ(next(), "p.jpg");
}

// Waits out the 8 s limit once. The file behind comes once the bad one is given up (and
// reported), not before.
TEST_F(FolderWatcherTest, AJpegNeverCompletedIsReportedAndNotRetried) {
  start_watching();
  write_file(dir_ / "bad.jpg", jpeg_bytes(50, false));
  write_file(dir_ / "next.png", filler_bytes(50));
  // next.png is held behind bad.jpg until the 8 s limit has passed, so the usual 5 s would be too
  // short.
  EXPECT_EQ(next(15s), "next.png");
  EXPECT_EQ(reports(), std::vector<std::string>{"bad.jpg not ready"});
  // Completes the file after it was given up. It must stay dropped, so the marker is the next
  // entry.
  append_file(dir_ / "bad.jpg", "\xFF\xD9");
  write_file(dir_ / "marker.png", filler_bytes(50));
  EXPECT_EQ(next(), "marker.png");
}

// Files are queued in the order their names appeared and one given up is reported when it is
// let go, so a report for a name that was waited for would come before the marker written
// after it.
TEST_F(FolderWatcherTest, RenamesAreNotWaitedForAndATakenPageIsNotTakenAgain) {
  start_watching();
  test::WatchReadProbe probe(dir_);
  write_file(dir_ / "p1.png", filler_bytes(50));
  ASSERT_EQ(next(), "p1.png");
  // A new name alone does not make a new page: p1-renamed.png must not appear in the queue.
  fs::rename(dir_ / "p1.png", dir_ / "p1-renamed.png");     // the same page under a new name
  write_file(dir_ / "capture.jpg", jpeg_bytes(50, false));  // renamed away while waited for
  ASSERT_TRUE(probe.wait_for_read("capture.jpg", kBounded)) << "capture.jpg was not checked";
  // The file moves on unfinished, so the wait goes over to p2.jpg, and the vanished capture.jpg
  // must not produce a report.
  fs::rename(dir_ / "capture.jpg", dir_ / "p2.jpg");
  append_file(dir_ / "p2.jpg", "\xFF\xD9");
  EXPECT_EQ(next(), "p2.jpg");
  // capture.jpg was waited for but not taken under that name, so the name is still free for a new
  // page.
  write_file(dir_ / "capture.jpg", jpeg_bytes(60));  // the same temporary name, a new page
  fs::rename(dir_ / "p2.jpg", dir_ / "p2-renamed.jpg");
  write_file(dir_ / "marker.png", filler_bytes(40));
  EXPECT_EQ(next(), "capture.jpg");
  EXPECT_EQ(next(), "marker.png");
  EXPECT_EQ(next(300ms), "(none)");
  EXPECT_EQ(reports(), std::vector<std::string>{});
}

// Files of 16 bytes: the size rule never takes them (it wants 17), so each one that arrives was
// taken by the check at its close or rename-in.
TEST_F(FolderWatcherTest, AFileClosedOrRenamedInIsTakenAtOnceWhenComplete) {
  using Write = std::function<void(const fs::path& dir, const fs::path& outside,
                                   test::WatchReadProbe& probe)>;
  // Both contents are 16 bytes long: 2 + 12 + 2 with the end marker, 2 + 14 without it.
  const std::string whole = jpeg_bytes(12);
  const std::string no_end = jpeg_bytes(14, false);  // as long, its last two bytes not FF D9
  const struct {
    const char* name;
    Write write;
  } cases[] = {
      {"closed.jpg", [&](auto& dir, auto&, auto&) { write_file(dir / "closed.jpg", whole); }},
      {"closed.png",
       [&](auto& dir, auto&, auto&) { write_file(dir / "closed.png", filler_bytes(16)); }},
      {"renamed-in.jpg",
       [&](auto& dir, auto& outside, auto&) {
         write_file(outside / "renamed-in.jpg", whole);
         fs::rename(outside / "renamed-in.jpg", dir / "renamed-in.jpg");
       }},
      {"completed-later.jpg",
       [&](auto& dir, auto&, auto& probe) {
         write_file(dir / "completed-later.jpg", no_end);
         ASSERT_TRUE(probe.wait_for_read("completed-later.jpg", kBounded)) << "never checked";
         // Overwrites bytes 14 and 15, the last two of 16. The file becomes complete without
         // growing, so it stays below what the size rule accepts.
         write_at(dir / "completed-later.jpg", 14, "\xFF\xD9");
       }},
      {"renamed-in-completed-later.jpg",
       [&](auto& dir, auto& outside, auto& probe) {
         write_file(outside / "renamed-in-completed-later.jpg", no_end);
         fs::rename(outside / "renamed-in-completed-later.jpg",
                    dir / "renamed-in-completed-later.jpg");
         ASSERT_TRUE(probe.wait_for_read("renamed-in-completed-later.jpg", kBounded))
             << "never checked";
         write_at(dir / "renamed-in-completed-later.jpg", 14, "\xFF\xD9");
       }},
  };
  start_watching();
  test::WatchReadProbe probe(dir_);
  // Beside the watched folder, not inside it, so writing there goes unnoticed and the rename is
  // the first the watcher sees of the file.
  const fs::path outside = tmp_ / "outside";
  fs::create_directory(outside);
  for (const auto& c : cases) {
    c.write(dir_, outside, probe);
    EXPECT_EQ(next(), c.name);
  }
  EXPECT_EQ(reports(), std::vector<std::string>{});
}

TEST_F(FolderWatcherTest, AFileWhoseWriterNeverClosesItIsTakenByTheSizeRule) {
  start_watching();
  test::OpenFile share(dir_ / "share.jpg");
  share.write(jpeg_bytes(50));
  // The file is still open, so no close has asked for a check. Its 54 bytes are enough for the
  // size rule once they have held steady.
  EXPECT_EQ(next(), "share.jpg");
  share.close();  // a close after the take takes nothing again
  write_file(dir_ / "marker.png", filler_bytes(50));
  EXPECT_EQ(next(), "marker.png");
}

// The quick file's check (a read of it) happens while the slow one is still being written, yet
// the slow one, which appeared first, is queued first.
TEST_F(FolderWatcherTest, ASlowFileHoldsBackTheQueueingNotTheReadinessOfTheOnesBehind) {
  start_watching();
  test::WatchReadProbe probe(dir_);
  // Opened before quick.jpg is written, which gives slow.jpg the earlier place in the queue.
  test::OpenFile slow(dir_ / "slow.jpg");
  slow.write(jpeg_bytes(50, false));
  write_file(dir_ / "quick.jpg", jpeg_bytes(50));
  EXPECT_TRUE(probe.wait_for_read("quick.jpg", kBounded))
      << "quick.jpg was not checked while slow.jpg was being written";
  slow.write(filler_bytes(50) + "\xFF\xD9");
  slow.close();
  EXPECT_EQ(next(), "slow.jpg");
  EXPECT_EQ(next(), "quick.jpg");
  EXPECT_EQ(reports(), std::vector<std::string>{});
}

// A file that goes away while it is waited for gives up its place at once: the complete file
// behind it, already checked and waiting for its turn, is queued without waiting out the
// limit for the one before it.
TEST_F(FolderWatcherTest, AFileGoneWhileWaitedForReleasesTheOnesBehindIt) {
  const std::function<void(const fs::path& file)> ways[] = {
      [](const fs::path& file) { fs::remove(file); },
      [this](const fs::path& file) { fs::rename(file, tmp_ / "moved-out.jpg"); },
      [](const fs::path& file) { fs::rename(file, fs::path(file).replace_extension(".part")); },
  };
  start_watching();
  test::WatchReadProbe probe(dir_);
  for (std::size_t i = 0; i < std::size(ways); ++i) {
    // Numbered per round because a name that was taken once is not taken again.
    const std::string first = "first-" + std::to_string(i) + ".jpg";
    const std::string behind = "behind-" + std::to_string(i) + ".jpg";
    write_file(dir_ / first, jpeg_bytes(50, false));
    write_file(dir_ / behind, jpeg_bytes(50));
    ASSERT_TRUE(probe.wait_for_read(behind, kBounded)) << behind << " was not checked";
    ways[i](dir_ / first);
    // The 5 s bound is below the 8 s limit, so arriving in time shows that the place was released
    // early.
    EXPECT_EQ(next(), behind) << "way " << i;
  }
  EXPECT_EQ(next(0ms), "(none)");
  EXPECT_EQ(reports(), std::vector<std::string>{});
}

// A complete file renamed while it waits for its turn is queued once, under its new name.
TEST_F(FolderWatcherTest, AReadyFileRenamedBeforeItsTurnIsTakenOnceUnderItsNewName) {
  start_watching();
  test::WatchReadProbe probe(dir_);
  test::OpenFile slow(dir_ / "slow.jpg");
  slow.write(jpeg_bytes(50, false));
  write_file(dir_ / "capture.jpg", jpeg_bytes(50));
  ASSERT_TRUE(probe.wait_for_read("capture.jpg", kBounded)) << "capture.jpg was not checked";
  fs::rename(dir_ / "capture.jpg", dir_ / "p2.jpg");
  // Ensures that the file was checked under its new name before slow.jpg is completed and the
  // queue moves on.
  ASSERT_TRUE(probe.wait_for_read("p2.jpg", kBounded)) << "p2.jpg was not checked";
  slow.write("\xFF\xD9");
  slow.close();
  EXPECT_EQ(next(), "slow.jpg");
  EXPECT_EQ(next(), "p2.jpg");
  write_file(dir_ / "marker.png", filler_bytes(50));
  // A leftover entry for capture.jpg or a second one for p2.jpg would come out before the marker.
  EXPECT_EQ(next(), "marker.png");
}

TEST_F(FolderWatcherTest, FilesPresentBeforeStartAreTakenOnlyWhenModified) {
  fs::create_directories(dir_);
  write_file(dir_ / "old1.png", filler_bytes(50));
  write_file(dir_ / "old2.png", filler_bytes(50));
  start_watching();
  // The append makes old2.png count as new work, while the untouched old1.png must stay out of the
  // queue.
  append_file(dir_ / "old2.png", filler_bytes(10));
  write_file(dir_ / "new.png", filler_bytes(50));
  EXPECT_EQ(next(), "old2.png");
  EXPECT_EQ(next(), "new.png");
}

TEST_F(FolderWatcherTest, StartCreatesAMissingNestedFolder) {
  // Set before start_watching(), which must create all three levels.
  dir_ = tmp_ / "a" / "b" / "c";
  start_watching();
  EXPECT_TRUE(fs::is_directory(dir_));
  write_file(dir_ / "p.bmp", filler_bytes(50));
  EXPECT_EQ(next(), "p.bmp");
}

TEST_F(FolderWatcherTest, StartFailsWhenTheFolderCannotBeWatched) {
  write_file(tmp_ / "plain", filler_bytes(50));
  const struct {
    fs::path dir;
    std::string message;
  } cases[] = {
      {tmp_ / "plain" / "watch",
       "failed to create watch dir " + (tmp_ / "plain" / "watch").string()},
      {tmp_ / "plain", "Not a directory: " + (tmp_ / "plain").string()},
  };
  for (const auto& c : cases) {
    const auto started = FolderWatcher::start(c.dir, queue_);
    ASSERT_FALSE(started) << c.dir;
    EXPECT_EQ(started.error().message, c.message);
  }
}

TEST_F(FolderWatcherTest, StopFinishesTheFileInHandAndTakesNothingNewer) {
  start_watching();
  test::WatchReadProbe probe(dir_);
  write_file(dir_ / "slow.jpg", jpeg_bytes(50, false));
  // Once the file has been read it is in hand, so the stop that follows must let it finish instead
  // of dropping it.
  ASSERT_TRUE(probe.wait_for_read("slow.jpg", kBounded)) << "the watcher never checked the file";
  watcher_->stop();
  write_file(dir_ / "later.png", filler_bytes(50));
  append_file(dir_ / "slow.jpg", "\xFF\xD9");
  EXPECT_EQ(next(), "slow.jpg");
  ASSERT_TRUE(watcher_->join_for(kBounded));
  // later.png appeared after the stop. The thread has ended by now, so no wait is needed to know
  // that it was not queued.
  EXPECT_EQ(next(0ms), "(none)");
  EXPECT_FALSE(queue_->push(entry("x"))) << "the thread did not close its end of the queue";
}

TEST_F(FolderWatcherTest, DroppingTheWatcherMidWaitLeavesTheThreadToFinish) {
  start_watching();
  test::WatchReadProbe probe(dir_);
  write_file(dir_ / "slow.jpg", jpeg_bytes(50, false));
  ASSERT_TRUE(probe.wait_for_read("slow.jpg", kBounded));
  // Dropping the watcher neither cuts off the wait nor closes the queue early: the file completed
  // afterwards is still delivered.
  watcher_.reset();
  append_file(dir_ / "slow.jpg", "\xFF\xD9");
  EXPECT_EQ(next(), "slow.jpg");
}

TEST_F(FolderWatcherTest, AFolderRemovedOrMovedAwayStopsTheWatcherAndIsReported) {
  const std::function<void(const fs::path&)> ways[] = {
      [](const fs::path& dir) { fs::remove_all(dir); },
      [this](const fs::path& dir) { fs::rename(dir, tmp_ / "moved-away"); },
  };
  for (const auto& take_away : ways) {
    // Both rounds use the same path; start_watching() creates the folder again after the first
    // round took it away.
    dir_ = tmp_ / "watch";
    // The earlier round's thread has been joined by now, so no hook is adding to the list.
    reports_.clear();
    start_watching();
    ASSERT_TRUE(watcher_->running());
    take_away(dir_);
    ASSERT_TRUE(watcher_->join_for(kBounded)) << "the watcher did not stop by itself";
    EXPECT_FALSE(watcher_->running());
    EXPECT_EQ(reports(), std::vector<std::string>{"folder gone"});
    EXPECT_FALSE(queue_->push(entry("x"))) << "the thread did not close its end of the queue";
    watcher_.reset();
    // The finished thread closed its end of the old queue, which refuses pushes from then on, so
    // the next round needs a new one.
    queue_ = std::make_shared<PageQueue>();
  }
}

TEST_F(FolderWatcherTest, AStoppedWatcherDoesNotReportItsFolderGoing) {
  start_watching();
  // Stopping comes first, so the removal below finds a watcher already told to end and must not be
  // reported as a lost folder.
  watcher_->stop();
  fs::remove_all(dir_);
  ASSERT_TRUE(watcher_->join_for(kBounded));
  EXPECT_EQ(reports(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv

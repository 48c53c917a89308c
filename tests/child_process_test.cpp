// What becomes of the programs a test starts through test::Child when the test itself ends:
// they go with it however it ends, by a destructor or by a signal that runs none, and so do
// the programs they started in turn while the test still runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/xvfb.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSleep = "/bin/sleep";
constexpr const char* kShell = "/bin/sh";
constexpr auto kGoneWithin =
    30s;  // the kernel's kill takes milliseconds; this is for a loaded machine

// One process, told apart from a later one under the same number by its start time.
struct Process {
  pid_t pid = 0;
  std::string start_time;
};

// The state letter and start time in /proc/PID/stat, or nullopt when there is no such process.
std::optional<std::pair<char, std::string>> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name, in parentheses, may hold spaces and parentheses itself.
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 1));
  char state = '?';
  std::string field;
  fields >> state;
  for (int i = 2; i <= 20 && fields >> field; ++i) {
  }
  return std::pair(state, field);  // the 20th field after the name: the start time
}

// Runs: there, not a zombie, and still the same process.
bool running(const Process& p) {
  const auto stat = proc_stat(p.pid);
  return stat && stat->first != 'Z' && stat->second == p.start_time;
}

Process process(pid_t pid) {
  const auto stat = proc_stat(pid);
  return {pid, stat ? stat->second : std::string()};
}

// Polls until `p` no longer runs; false after kGoneWithin. One still running then is killed
// here, so that a failing test leaves nothing behind either.
bool gone_in_time(const Process& p) {
  const auto deadline = std::chrono::steady_clock::now() + kGoneWithin;
  while (running(p)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(p.pid, SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// In the process that dies: starts a sleeping child on a helper thread that then ends, one on
// this thread and an Xvfb (what crashed window tests once left running), writes "child PID
// START" for each on standard error and dies by `sig` without running a destructor.
[[noreturn]] void start_children_then_die(int sig) {
  // The helper waits for the child's line, so the child runs its program (and has asked for
  // its signal) before the thread ends.
  std::unique_ptr<Child> from_helper;
  std::thread([&] {
    from_helper =
        std::make_unique<Child>(kShell, ProcessOptions({"-c", "echo up; exec sleep 600"}));
    if (from_helper->read_line(10s) != "up") std::_Exit(3);
  }).join();
  Child sleeper(kSleep, ProcessOptions({"600"}));
  Xvfb display;
  for (const pid_t pid : {from_helper->pid(), sleeper.pid(), display.pid()}) {
    const Process p = process(pid);
    // The helper thread is gone by now; its child must not have gone with it.
    if (!running(p)) {
      std::fprintf(stderr, "child %d does not run\n", static_cast<int>(pid));
      std::_Exit(1);
    }
    std::fprintf(stderr, "child %d %s\n", static_cast<int>(pid), p.start_time.c_str());
  }
  std::fflush(stderr);
  signal(sig, SIG_DFL);  // a sanitizer's handler would turn SIGSEGV into an exit
  raise(sig);
  std::_Exit(2);
}

// The processes named by the "child PID START" lines of `text`.
std::vector<Process> children_in(const std::string& text) {
  std::vector<Process> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string word;
    Process p;
    if (fields >> word >> p.pid >> p.start_time && word == "child") found.push_back(p);
  }
  return found;
}

TEST(ChildProcessDeathTest, ChildrenDieWithTheTestProcessHoweverItDies) {
  // A fresh process for each death, which starts its children from nothing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    int signal;
  } cases[] = {{"SIGKILL", SIGKILL}, {"abort", SIGABRT}, {"SIGSEGV", SIGSEGV}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string told;
    EXPECT_EXIT(
        start_children_then_die(c.signal), ::testing::KilledBySignal(c.signal),
        ::testing::Matcher<const std::string&>(::testing::Truly([&](const std::string& err) {
          told = err;
          return true;
        })));
    const std::vector<Process> children = children_in(told);
    EXPECT_EQ(children.size(), 3u) << told;
    for (const Process& child : children) {
      EXPECT_TRUE(gone_in_time(child)) << "child " << child.pid << " outlived the test process";
    }
  }
}

// A shell that starts a sleep in the background and says its pid: the sleep is in the shell's
// process group, not the test's child, and holds none of the shell's pipes.
TEST(ChildProcess, WhatAChildStartedGoesWithIt) {
  const std::string waits = "sleep 600 >/dev/null 2>&1 & echo $!; wait";
  const struct {
    const char* name;
    std::string script;
    void (*end)(std::unique_ptr<Child>&);
  } cases[] = {
      {"the child destroyed while it runs", waits, [](std::unique_ptr<Child>& c) { c.reset(); }},
      {"a wait that times out", waits, [](std::unique_ptr<Child>& c) { c->wait(100ms); }},
      {"the child killed and collected", waits,
       [](std::unique_ptr<Child>& c) {
         c->send(SIGKILL);
         c->wait(10s);
       }},
      {"the child ended by itself and collected", "sleep 600 >/dev/null 2>&1 & echo $!",
       [](std::unique_ptr<Child>& c) { EXPECT_EQ(c->wait(10s).exit_code, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = std::make_unique<Child>(kShell, ProcessOptions({"-c", c.script}));
    const auto line = shell->read_line(10s);
    ASSERT_TRUE(line) << "the shell said nothing";
    const Process grandchild = process(std::stoi(*line));
    ASSERT_TRUE(running(grandchild)) << *line;
    c.end(shell);
    EXPECT_TRUE(gone_in_time(grandchild)) << "the shell's sleep outlived it";
  }
}

}  // namespace
}  // namespace qv::test

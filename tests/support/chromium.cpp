/*
 * Drives a browser process over two pipes with NUL-terminated JSON messages. The constructor
 * starts the browser, creates a page and attaches to it; the session id it gets back addresses the
 * later page commands. DOM reads, script evaluation and the history lookup all go through call(),
 * which sends one command and blocks until the answer with the same id arrives. Bytes that follow
 * that answer stay buffered for the next call.
 */
#include "support/chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace qv::test {

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
// Limit for one call() from sending to answer, not for a whole DOM wait.
constexpr auto kAnswerTimeout = std::chrono::seconds(20);
constexpr auto kPollInterval = std::chrono::milliseconds(100);

std::pair<int, int> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of other child processes; a stray copy of a write end would
  // hide the end of file from its reader.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  return {fds[0], fds[1]};
}

}  // namespace

HeadlessChromium::HeadlessChromium(const std::string& url) {
  signal(SIGPIPE, SIG_IGN);  // a browser that died shows as a failed write, not a dead test
  // The protocol pipe: the browser reads commands on its descriptor 3 and writes answers
  // and events on its descriptor 4, each message ending in a NUL byte.
  const auto [command_read, command_write] = make_pipe();
  const auto [answer_read, answer_write] = make_pipe();
  ProcessOptions options({"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                          "--no-default-browser-check", "--disable-extensions",
                          "--disable-background-networking", "--disable-sync", "--log-level=3",
                          "--remote-debugging-pipe",
                          "--user-data-dir=" + (profile_ / "profile").string(), "about:blank"});
  options.fds = {{3, command_read}, {4, answer_write}};
  try {
    browser_ = std::make_unique<Child>(kChromium, options);
  } catch (...) {
    // The members do not hold the descriptors yet, and a throwing constructor runs no destructor,
    // so all four are closed here.
    for (int fd : {command_read, command_write, answer_read, answer_write}) close(fd);
    throw;
  }
  // The browser has its own copies by now. If our copy of `answer_write` stayed open, read() would
  // never report end of file after the browser died.
  close(command_read);
  close(answer_write);
  to_browser_ = command_write;
  from_browser_ = answer_read;

  // Sent at browser level because session_ is empty until the attach below. `flatten` lets later
  // commands carry the session id as a plain top-level field, which is how call() addresses the
  // page.
  const auto target = call("Target.createTarget", {{"url", url}}, true);
  const auto attached =
      call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}}, true);
  session_ = attached.at("sessionId").get<std::string>();
}

HeadlessChromium::~HeadlessChromium() {
  try {
    // Throws when the browser is already dead or silent; the exception must not leave the
    // destructor.
    call("Browser.close", nlohmann::json::object(), true);
  } catch (const std::exception&) {
    // killed below
  }
  if (to_browser_ >= 0) close(to_browser_);
  if (from_browser_ >= 0) close(from_browser_);
  browser_->wait(std::chrono::seconds(10));  // kills it when it does not end in time
}

nlohmann::json HeadlessChromium::call(const std::string& method, nlohmann::json params,
                                      bool browser_level) {
  const int id = next_id_++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!browser_level) message["sessionId"] = session_;
  // JSON text escapes a NUL inside strings, so the one appended here is the only one and marks the
  // end of the message.
  const std::string bytes = message.dump() + '\0';
  if (write(to_browser_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("chromium: cannot send " + method);
  }
  // Fixed once, so a steady flow of events cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  for (;;) {
    // Every whole message read so far; events and other answers are passed over.
    for (auto end = pending_.find('\0'); end != std::string::npos; end = pending_.find('\0')) {
      // With exceptions off, unreadable text becomes a discarded value, which is no object and is
      // skipped below.
      auto answer = nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      // Ids start at 1, so the default -1 for events matches no call. A late answer to an earlier
      // call that timed out has a smaller id and is dropped too.
      if (!answer.is_object() || answer.value("id", -1) != id) continue;
      if (answer.contains("error")) {
        throw std::runtime_error("chromium: " + method + ": " + answer["error"].dump());
      }
      return answer.value("result", nlohmann::json::object());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("chromium: no answer to " + method);
    pollfd fd{from_browser_, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, where the check of `left` decides
    // whether to give up.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = read(from_browser_, chunk, sizeof chunk);
    if (n <= 0) {
      throw std::runtime_error("chromium ended before answering " + method + ": " +
                               browser_->wait(std::chrono::seconds(5)).err);
    }
    // A chunk may end inside a message: after `{"id":1}`, a NUL and `{"id"`, the loop takes the
    // first message and the last five bytes wait for the rest.
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string HeadlessChromium::dom() {
  // Node ids hold only for the document they were read from, so each read starts anew; a
  // document replaced between the two calls (the page still loading) is read again.
  for (int attempt = 1;; ++attempt) {
    const auto document = call("DOM.getDocument", {{"depth", 0}});
    try {
      const auto html = call("DOM.getOuterHTML", {{"nodeId", document.at("root").at("nodeId")}});
      return html.at("outerHTML").get<std::string>();
    } catch (const std::runtime_error&) {
      // Ten attempts with nine pauses of 100 ms, so about 0.9 s of sleeping before the last error
      // goes to the caller. JSON access errors are not std::runtime_error and pass through at
      // once.
      if (attempt == 10) throw;
      std::this_thread::sleep_for(kPollInterval);
    }
  }
}

nlohmann::json HeadlessChromium::evaluate(const std::string& expression) {
  const auto answer = call("Runtime.evaluate", {{"expression", expression},
                                                {"awaitPromise", true},
                                                {"returnByValue", true}});
  // A script that throws still gets a normal protocol answer, so call() does not notice it.
  if (answer.contains("exceptionDetails")) {
    throw std::runtime_error("chromium: " + expression + " threw " +
                             answer["exceptionDetails"].dump());
  }
  // An expression that yields undefined has no `value` field and comes back as null.
  return answer.at("result").value("value", nlohmann::json());
}

std::string HeadlessChromium::current_url() {
  const auto history = call("Page.getNavigationHistory");
  // The history lists earlier and later entries as well; currentIndex picks the one on display.
  return history.at("entries").at(history.at("currentIndex").get<std::size_t>()).at("url");
}

std::string HeadlessChromium::wait_for_dom(const std::function<bool(const std::string&)>& done,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Read once before the clock is checked, so even a zero timeout returns a real DOM.
  std::string last = dom();
  while (!done(last) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
    last = dom();
  }
  return last;
}

std::string dump_dom(const std::string& url, const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds timeout) {
  HeadlessChromium browser(url);
  // The text is complete before `browser` is destroyed, which closes the process.
  return browser.wait_for_dom(done, timeout);
}

}  // namespace qv::test

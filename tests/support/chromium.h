// Real headless Chromium for page tests: opens one URL with a private profile and reads the
// page's live DOM through the DevTools protocol on a pipe.
//
// Unlike `--dump-dom`, whose virtual time stands still while a request is open, this reads
// the DOM in real time, so pages that hold an event stream open can be tested. The browser
// runs without its sandbox (tests run as root) and without a GPU. One object per browser;
// not shared between threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qv::test {

class HeadlessChromium {
 public:
  // Starts /usr/bin/chromium and opens `url` in a new page. Throws std::runtime_error with
  // the browser's messages when it does not start or answer.
  explicit HeadlessChromium(const std::string& url);
  // Closes the browser, killing it by its process id when it does not end in time; the
  // profile folder goes with the object.
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // The page's DOM as HTML text at this moment.
  std::string dom();

  // Runs `expression` in the page (a promise is awaited) and returns its value.
  nlohmann::json evaluate(const std::string& expression);

  // The address the page shows now (after any history.replaceState).
  std::string current_url();

  // Reads the DOM again and again until `done` accepts it or `timeout` passes; returns the
  // last DOM read either way, so a failing test can show what the page showed.
  std::string wait_for_dom(const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds timeout);

 private:
  // Sends one protocol command (to the page's session unless `browser_level`) and returns
  // its result; throws on a protocol error or when no answer comes in time.
  nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                      bool browser_level = false);

  TempDir profile_;
  std::unique_ptr<Child> browser_;
  int to_browser_ = -1;    // our end of the browser's descriptor 3
  int from_browser_ = -1;  // our end of the browser's descriptor 4
  std::string pending_;    // bytes read past the last whole message
  int next_id_ = 1;
  std::string session_;
};

// One-shot form: opens `url`, waits until `done` accepts the DOM (or `timeout` passes) and
// returns the last DOM read.
std::string dump_dom(const std::string& url, const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace qv::test

// A real Secret Service for tests: a private D-Bus session bus (dbus-daemon with its own
// configuration, so nothing is started by activation) and gnome-keyring-daemon on it, with a
// login keyring under a temporary home, unlocked with a fixed password.
//
// One per test process, started by the first call of instance(), which also points this
// process's DBUS_SESSION_BUS_ADDRESS at the private bus; call it before anything in the
// process touches the session bus. Both daemons are ended by their process ids when the
// process exits, and by the kernel should it die first (see Child). It works without any
// session bus of the machine's own, as root and without a standard input. secret-tool runs
// against the same bus, so tests can look at and change the stored item as another program
// would. Not for concurrent use while starting.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qv::test {

class SecretService {
 public:
  // Starts the bus and the keyring the first time. Throws std::runtime_error with the
  // daemons' own messages when either does not come up, or when this process is already
  // connected to another session bus (its keys would land in a real keyring).
  static SecretService& instance();

  ~SecretService();
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  // The bus address, as set in DBUS_SESSION_BUS_ADDRESS.
  const std::string& bus_address() const { return address_; }

  // Runs `secret-tool ARGS…` on the private bus with `input` on its standard input.
  Finished secret_tool(const std::vector<std::string>& args, std::string_view input = {}) const;

  // The station's item through secret-tool: its value exactly as stored, or nullopt.
  std::optional<std::string> lookup_api_key() const;
  // Writes the station's item with exactly `value` (no trimming), as another program could.
  void store_api_key_raw(std::string_view value) const;
  // Deletes the station's item.
  void clear_api_key() const;
  // The object paths of the station's items in the collection the alias "default" names.
  std::vector<std::string> api_key_items_in_default_collection() const;

 private:
  SecretService();
  void start_bus();
  void start_keyring();
  void wait_for_login_collection();
  ProcessOptions daemon_options(std::vector<std::string> args) const;

  TempDir dir_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> keyring_;
  std::string address_;
};

// Runs `program` to completion with `input` on its standard input (at most 64 KiB).
Finished run_with_input(const std::string& program, const ProcessOptions& options,
                        std::string_view input, std::chrono::milliseconds timeout);

}  // namespace qv::test

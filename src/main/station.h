// Station: the running station behind its one door, the loopback bridge.
//
// start() builds everything that serves the operator around an opened AppState: the event hub
// that carries snapshots to every listener, the command side (threads, page handlers,
// router) and the bridge with a fresh session token, recorded in session.json. shutdown()
// takes it down in the reverse order of use: no new requests, event streams closed, the
// command side ended, session.json removed. Nothing unfinished is written: an open booklet is
// dropped with the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "station/app_state.h"
#include "main/bridge.h"
#include "main/command_side.h"
#include "main/event_hub.h"
#include "main/pickers.h"

namespace qv {

// Sends the snapshot as "scanner:snapshot" to every listener. A snapshot that cannot be
// written as JSON (a path that is not UTF-8) is not sent.
void emit_snapshot(EventHub& events, const RuntimeSnapshot& snapshot);

// Sends the notice as "scanner:notice" to every listener; a listener that falls behind loses
// snapshots before it loses a notice.
void emit_notice(EventHub& events, const Notice& notice);

struct StationConfig {
  std::filesystem::path data_dir;  // receives session.json
  std::uint16_t port = 0;          // on 127.0.0.1; 0 lets the system choose
  StationInfo info;
};

class Station {
 public:
  // Fails with "error while running Quorvane Scan" and the cause when the bridge cannot
  // listen or the session file cannot be written.
  static Result<std::unique_ptr<Station>> start(AppState app, StationConfig config);
  ~Station();  // shutdown()

  // The bridge's address with the session token in its fragment, as the window loads it.
  std::string address() const;

  // The window's pickers while it exists (nullptr when it goes).
  void set_pickers(Pickers* pickers) { commands_->router().set_pickers(pickers); }

  void shutdown();

 private:
  Station(AppState app, StationConfig config);

  const StationConfig config_;
  std::string token_;
  std::shared_ptr<EventHub> events_;
  std::unique_ptr<CommandSide> commands_;
  std::unique_ptr<Bridge> bridge_;
  bool shut_down_ = false;
};

}  // namespace qv

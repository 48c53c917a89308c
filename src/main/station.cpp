/*
 * Joins the command side, the event hub and the bridge into one running station. Requests come in
 * through the bridge and go to the router; snapshots and notices go out through the hub. The
 * bridge's callbacks refer to objects the command side owns, so the command side is built before
 * the bridge starts and shut down after it stops.
 */
#include "main/station.h"

#include "core/records_json.h"
#include "main/session_file.h"
#include "station/booklet_corrections.h"

namespace qv {

namespace {

// Every event is a whole snapshot, so a listener that falls behind needs only the newest few;
// each can carry every page of the open booklet with its preview.
constexpr std::size_t kSnapshotBacklog = 4;

}  // namespace

void emit_snapshot(EventHub& events, const RuntimeSnapshot& snapshot) {
  auto text = to_json_text(snapshot);
  if (text) events.publish("scanner:snapshot", *text);
}

void emit_notice(EventHub& events, const Notice& notice) {
  auto text = to_json_text(notice);
  if (text) events.publish("scanner:notice", *text, EventHub::Importance::kKept);
}

Station::Station(AppState app, StationConfig config)
    : config_(std::move(config)), events_(std::make_shared<EventHub>(kSnapshotBacklog)) {
  commands_ = std::make_unique<CommandSide>(
      std::move(app),
      [events = events_](const RuntimeSnapshot& snap) { emit_snapshot(*events, snap); },
      [events = events_](const Notice& notice) { emit_notice(*events, notice); }, config_.info);
}

Result<std::unique_ptr<Station>> Station::start(AppState app, StationConfig config) {
  const Error failure("error while running Quorvane Scan");
  std::unique_ptr<Station> station(new Station(std::move(app), std::move(config)));
  station->token_ = new_session_token();
  CommandRouter& router = station->commands_->router();
  BridgeConfig bridge_config;
  bridge_config.port = station->config_.port;
  bridge_config.token = station->token_;
  bridge_config.booklet_file =
      [&app = station->commands_->app()](const std::string& id) -> std::optional<std::string> {
    auto path = commands::booklet_file_path(app, id);
    if (!path) return std::nullopt;
    return *path;
  };
  auto bridge = Bridge::start(
      std::move(bridge_config),
      [&router](const std::string& name, const nlohmann::json& args) {
        return router.invoke(name, args);
      },
      station->events_);
  // Returning here destroys the station, whose shutdown() finds no bridge_ and so leaves any
  // session.json alone.
  if (!bridge) return bridge.error().wrap(failure.message);
  station->bridge_ = std::move(bridge).value();
  // Comes after the bridge has started, because with port 0 the system chooses the port and the
  // URL is not known earlier.
  auto written =
      write_session_file(station->config_.data_dir, station->bridge_->url(), station->token_);
  if (!written) return written.error().wrap(failure.message);
  return station;
}

Station::~Station() { shutdown(); }

// The token sits in the fragment, which a browser does not send with its requests.
std::string Station::address() const { return bridge_->url() + "#token=" + token_; }

void Station::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  if (bridge_) bridge_->stop();
  // Wakes the waiting streams; snapshots emitted while the commands finish are then ignored by the
  // closed hub.
  events_->close();
  commands_->shutdown();
  if (bridge_) remove_session_file(config_.data_dir);
}

}  // namespace qv

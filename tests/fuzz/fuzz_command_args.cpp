// Every command of the catalogue with any JSON arguments, through the station's own router,
// command threads and a real database in a temporary folder.
//
// Nothing reaches outside that folder: folders a batch names are replaced by two inside it
// before the call (the decoding of the record still sees every other member as given), and a
// key file named for import, or a candidate list, by one inside it holding the arguments' text. The pairing and
// sync commands reach the desktop's Secret Service and the network, so their arguments are
// decoded the way the router decodes them, with the same reader, and they are not run.
//
// Input: the first byte picks the command, the rest is the JSON text of its arguments (text
// that is not JSON is sent as one JSON string).
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "main/command_args.h"
#include "main/command_side.h"
#include "main/startup.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using Status = qv::CommandReply::Status;

enum class Run { kAsIs, kFoldersInside, kKeyFileInside, kDecodeOnly };

struct Command {
  const char* name;
  Run run;
};

const Command kCommands[] = {
    {"get_runtime_snapshot", Run::kAsIs},
    {"list_batches", Run::kAsIs},
    {"list_booklets", Run::kAsIs},
    {"start_batch_watch", Run::kFoldersInside},
    {"stop_batch_watch", Run::kAsIs},
    {"set_supplementary_count", Run::kAsIs},
    {"set_active_roll_number", Run::kAsIs},
    {"update_active_identifier", Run::kAsIs},
    {"undo_last_page", Run::kAsIs},
    {"force_close_booklet", Run::kAsIs},
    {"resolve_drift", Run::kAsIs},
    {"confirm_roll_number", Run::kAsIs},
    {"import_encryption_key_file", Run::kKeyFileInside},
    {"set_candidate_list", Run::kKeyFileInside},
    {"get_roll_call", Run::kAsIs},
    {"list_encryption_keys", Run::kAsIs},
    {"remove_encryption_key", Run::kAsIs},
    {"get_pairing_status", Run::kDecodeOnly},
    {"pair_station", Run::kDecodeOnly},
    {"unpair_station", Run::kDecodeOnly},
    {"trigger_sync_now", Run::kDecodeOnly},
    {"get_station_info", Run::kAsIs},
    {"pick_folder", Run::kAsIs},
    {"pick_file", Run::kAsIs},
    {"no_such_command", Run::kAsIs},
};

struct Station {
  qv::test::TempDir dir;
  qv::AppState app;
  std::unique_ptr<qv::CommandSide> side;

  Station() {
    auto opened = qv::open_app_state(dir / "data");
    if (!opened) std::abort();
    app = *opened;
    side = std::make_unique<qv::CommandSide>(
        app, [](const qv::RuntimeSnapshot&) {}, [](const qv::Notice&) {},
        qv::default_station_info(dir.path().c_str()));
  }
  ~Station() { side->shutdown(); }
};

Station& station() {
  static Station s;
  return s;
}

void check_reply(const qv::CommandReply& reply) {
  if (reply.status == Status::kOk) {
    // Every answer is JSON the page can read.
    if (json::parse(reply.body, nullptr, false).is_discarded()) std::abort();
  } else if (reply.body.empty()) {
    std::abort();
  }
  if (reply.status == Status::kInvalidArgs && !reply.body.starts_with("invalid args `")) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Station& s = station();
  const Command& command = kCommands[data[0] % std::size(kCommands)];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  json args = json::parse(text, nullptr, false);
  if (args.is_discarded()) args = json(text);

  switch (command.run) {
    case Run::kDecodeOnly: {
      qv::CommandArgs a(command.name, args);
      if (std::string_view(command.name) == "pair_station") {
        auto url = a.text("apiBaseUrl");
        auto key = a.text("apiKey");
        if (!url && !url.error().message.starts_with("invalid args `apiBaseUrl`")) std::abort();
        if (!key && !key.error().message.starts_with("invalid args `apiKey`")) std::abort();
      }
      return 0;
    }
    case Run::kFoldersInside:
      if (args.is_object()) {
        auto record = args.find("args");
        if (record != args.end() && record->is_object()) {
          for (const char* key : {"watchDir", "outputDir"}) {
            auto it = record->find(key);
            if (it != record->end() && it->is_string()) {
              *it = (s.dir / (std::string(key) + "_folder")).string();
            }
          }
          // A candidate list named is one inside, holding the arguments' text.
          if (auto it = record->find("candidateListPath"); it != record->end() && it->is_string()) {
            const auto list = s.dir / "candidates.csv";
            std::ofstream(list, std::ios::binary | std::ios::trunc) << text;
            *it = list.string();
          }
        }
      }
      break;
    case Run::kKeyFileInside:
      if (args.is_object()) {
        auto it = args.find("filePath");
        if (it != args.end() && it->is_string()) {
          const auto key_file = s.dir / "profile.qvkey";
          std::ofstream(key_file, std::ios::binary | std::ios::trunc) << text;
          *it = key_file.string();
        }
      }
      break;
    case Run::kAsIs:
      break;
  }

  const qv::CommandReply reply = s.side->router().invoke(command.name, args);
  check_reply(reply);
  if (std::string_view(command.name) == "no_such_command" && reply.status != Status::kNotFound) {
    std::abort();
  }
  if (std::string_view(command.name) == "start_batch_watch" && reply.status == Status::kOk) {
    // One watcher thread at a time is enough.
    check_reply(s.side->router().invoke("stop_batch_watch", json::object()));
  }
  return 0;
}

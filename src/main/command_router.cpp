/*
 * Keeps the table of command names and runs the handler behind a name. invoke() looks the name up,
 * queues the handler on the command thread or the async pool, and blocks until it has a
 * CommandReply. Handlers decode their arguments first, so a bad one ends in kInvalidArgs before
 * the command starts; results then go out through reply() or reply_json(), errors through
 * failed(). The constructor fills the table with handlers that refer to the router's own members,
 * so the router must stay at one address while calls run.
 */
#include "main/command_router.h"

#include <filesystem>
#include <future>
#include <utility>

#include "core/ids.h"
#include "core/records_json.h"
#include "db/recovery_store.h"
#include "main/command_args.h"
#include "main/options.h"
#include "output/encryption.h"
#include "station/booklet_corrections.h"
#include "station/candidates.h"
#include "station/operator_commands.h"
#include "sync/pairing.h"
#include "sync/sync_run.h"

namespace qv {

namespace {

using Args = nlohmann::json;

// The newest notices the page is given; older ones stay in the store.
constexpr std::uint32_t kNoticeListLimit = 200;

CommandReply failed(const Error& error) {
  return {CommandReply::Status::kFailed, error.message};
}

CommandReply invalid_args(const Error& error) {
  return {CommandReply::Status::kInvalidArgs, error.message};
}

// The command's result as compact JSON, or its error's display text.
template <class T>
CommandReply reply(const Result<T>& result) {
  // A result that cannot be written as JSON also becomes kFailed, so a kOk body is not left half
  // made.
  if (!result) return failed(result.error());
  auto text = to_json_text(*result);
  if (!text) return failed(text.error());
  return {CommandReply::Status::kOk, std::move(text).value()};
}

// Overload resolution prefers this plain function to the template for Result<void>, which has no
// value to serialise.
CommandReply reply(const Result<void>& result) {
  if (!result) return failed(result.error());
  return {CommandReply::Status::kOk, "null"};
}

// The indent of -1 keeps the text compact. The replace handler writes U+FFFD for bytes that are
// not valid UTF-8, such as a file path may hold; by default dump() would throw on them.
CommandReply reply_json(const Json& value) {
  return {CommandReply::Status::kOk,
          value.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

Json optional_path(const std::optional<std::string>& path) {
  return path ? Json(*path) : Json(nullptr);
}

// The stored batches as list_batches gives them, each with "resumable" (an open booklet is
// recorded for it and it is not the batch being watched) and "pagesWaiting" (that booklet's
// pages, 0 when not resumable).
Result<Json> batches_with_resume(const AppState& app) {
  auto batches = list_batches(*app.db);
  if (!batches) return batches.error();
  auto recorded = db::list_open_states(*app.db);
  if (!recorded) return recorded.error();
  std::optional<std::string> watched;
  {
    // The id is copied out under the runtime lock, and the block ends before the list is built. A
    // batch counts as watched only while its watcher runs, so one whose watcher has stopped can
    // still be offered for resuming.
    auto state = app.runtime->lock();
    if (state->active_batch && state->watcher && state->watcher->running()) {
      watched = state->active_batch->id;
    }
  }
  Json out = Json::array();
  for (const Batch& batch : *batches) {
    std::uint32_t waiting = 0;
    for (const db::OpenState& open : *recorded) {
      // With nothing watched, `watched` is nullopt, which is unequal to any string, so the second
      // test passes. Of two batches with 3 recorded pages each, the watched one gets 0 and the
      // other 3.
      if (open.batch_id == batch.id && batch.id != watched) waiting = open.pages_waiting;
    }
    Json j = batch;
    // Follows from the count alone: a recorded state with 0 pages does not make its batch
    // resumable.
    j["resumable"] = waiting > 0;
    j["pagesWaiting"] = waiting;
    out.push_back(std::move(j));
  }
  return out;
}

// The rows of a roll call as get_roll_call answers them.
Json roll_call_json(const roster::RollCall& call) {
  // Starting from an array makes an empty roll call answer [] where a default Json would give
  // null.
  Json rows = Json::array();
  for (const roster::RollCallRow& row : call.rows) {
    rows.push_back({{"rollNumber", row.roll_number},
                    {"name", row.name},
                    {"status", roster::status_text(row.status)},
                    {"booklets", row.booklets}});
  }
  return rows;
}

}  // namespace

StationInfo default_station_info(const char* home) {
  // The pointer is tested before its first character is read; null and "" both fall back to the
  // current directory. "/home/op" gives "/home/op/QuorvaneScan/RawWatch" on a POSIX system. Paths
  // are only composed here, no directory is created.
  const std::filesystem::path base =
      std::filesystem::path(home && *home ? home : ".") / "QuorvaneScan";
  return {(base / "RawWatch").string(), (base / "Output").string()};
}

CommandRouter::CommandRouter(AppState app, SnapshotSink emit, NoticeSink notice,
                             PageHandlerStarter start_page_handler, BookletCommits& commits,
                             TaskPool& command_thread, TaskPool& async_pool, StationInfo info)
    : app_(std::move(app)),
      emit_(std::move(emit)),
      notice_(std::move(notice)),
      start_page_handler_(std::move(start_page_handler)),
      commits_(commits),
      command_thread_(command_thread),
      async_pool_(async_pool),
      info_(std::move(info)) {
  // Comes after the members are set up because the handlers take references to them. The commits
  // and both pools are held by reference and must outlive the calls that use them.
  add_catalogue();
}

void CommandRouter::add_main(const std::string& name, Handler handler) {
  commands_[name] = Entry{false, std::move(handler)};
}

void CommandRouter::add_async(const std::string& name, Handler handler) {
  commands_[name] = Entry{true, std::move(handler)};
}

CommandReply CommandRouter::invoke(const std::string& name, const Args& args) {
  auto it = commands_.find(name);
  if (it == commands_.end()) {
    return {CommandReply::Status::kNotFound, "command " + name + " not found"};
  }
  TaskPool& pool = it->second.async ? async_pool_ : command_thread_;
  const Handler& handler = it->second.handler;
  try {
    // Capturing by reference works because get() waits here until the task is done; returning
    // earlier would leave the task with a dangling `args`. A std::future_error, such as the broken
    // promise of a task dropped before it ran, becomes a normal failure reply, while other
    // exceptions pass to the caller.
    return pool.submit([&handler, &args] { return handler(args); }).get();
  } catch (const std::future_error&) {
    return failed(Error("the station is shutting down"));
  }
}

void CommandRouter::add_catalogue() {
  // These name the members themselves, so lambdas that capture them by reference stay valid after
  // this function returns.
  const AppState& app = app_;
  const SnapshotSink& emit = emit_;

  add_main("get_runtime_snapshot", [&app](const Args&) {
    // The snapshot comes back bare and is wrapped in a Result so that the reply template accepts
    // it.
    return reply(Result<RuntimeSnapshot>(build_snapshot(*app.runtime)));
  });
  add_main("list_batches", [&app](const Args&) {
    auto listed = batches_with_resume(app);
    if (!listed) return failed(listed.error());
    return reply_json(*listed);
  });
  add_main("list_booklets", [&app](const Args& args) {
    // The temporary reader ends with this statement; the string it returned is a copy and lives
    // on.
    auto batch_id = CommandArgs("list_booklets", args).text("batchId");
    if (!batch_id) return invalid_args(batch_id.error());
    return reply(list_booklets(*app.db, *batch_id));
  });

  add_main("start_batch_watch", [this](const Args& args) {
    // The record sits one level down, as {"args": {"name": ...}}, so the key here is "args"
    // itself.
    auto batch = CommandArgs("start_batch_watch", args).start_batch_args("args");
    if (!batch) return invalid_args(batch.error());
    return reply(start_batch_watch(app_, *batch, start_page_handler_, emit_, notice_));
  });
  add_main("resume_batch_watch", [this](const Args& args) {
    auto batch_id = CommandArgs("resume_batch_watch", args).text("batchId");
    if (!batch_id) return invalid_args(batch_id.error());
    return reply(resume_batch_watch(app_, *batch_id, start_page_handler_, emit_, notice_));
  });
  add_main("stop_batch_watch", [&app, &emit](const Args&) {
    return reply(Result<RuntimeSnapshot>(stop_batch_watch(app, emit)));
  });

  add_main("set_supplementary_count", [this](const Args& args) {
    // Decoding as u32 refuses a negative count before the command runs. The next handler reads its
    // delta as i32, so {"delta": -1} is accepted there. Only the limits of the type are checked at
    // this point.
    auto count = CommandArgs("set_supplementary_count", args).u32("count");
    if (!count) return invalid_args(count.error());
    return reply(commands::set_supplementary_count(app_, emit_, commits_, *count));
  });
  add_main("adjust_supplementary_count", [this](const Args& args) {
    auto delta = CommandArgs("adjust_supplementary_count", args).i32("delta");
    if (!delta) return invalid_args(delta.error());
    return reply(commands::adjust_supplementary_count(app_, emit_, commits_, *delta));
  });
  add_main("set_active_roll_number", [this](const Args& args) {
    // The key is "roll" here but "rollNumber" in confirm_roll_number; the wrong one is answered as
    // a missing key.
    auto roll = CommandArgs("set_active_roll_number", args).text("roll");
    if (!roll) return invalid_args(roll.error());
    return reply(commands::set_active_roll_number(app_, emit_, commits_, *roll));
  });
  add_main("update_active_identifier", [this](const Args& args) {
    CommandArgs a("update_active_identifier", args);
    // Keys are read one at a time, so when both are missing the reply names only "identifier".
    auto identifier = a.text("identifier");
    if (!identifier) return invalid_args(identifier.error());
    auto id_type = a.text("idType");
    if (!id_type) return invalid_args(id_type.error());
    return reply(commands::update_active_identifier(app_, emit_, commits_, *identifier, *id_type));
  });
  add_main("undo_last_page", [this](const Args&) {
    return reply(commands::undo_last_page(app_, emit_, commits_));
  });
  add_main("force_close_booklet", [this](const Args&) {
    return reply(commands::force_close_booklet(app_, emit_, commits_));
  });
  add_main("resolve_drift", [this](const Args& args) {
    auto action = CommandArgs("resolve_drift", args).text("action");
    if (!action) return invalid_args(action.error());
    return reply(commands::resolve_drift(app_, emit_, commits_, *action));
  });
  add_main("confirm_roll_number", [this](const Args& args) {
    auto roll = CommandArgs("confirm_roll_number", args).text("rollNumber");
    if (!roll) return invalid_args(roll.error());
    return reply(commands::confirm_roll_number(app_, emit_, commits_, *roll));
  });
  add_main("set_candidate_list", [this](const Args& args) {
    CommandArgs a("set_candidate_list", args);
    auto batch_id = a.text("batchId");
    if (!batch_id) return invalid_args(batch_id.error());
    auto path = a.text("filePath");
    if (!path) return invalid_args(path.error());
    auto counts = attach_candidate_list(app_, *batch_id, *path);
    // attach_candidate_list is not given the sink, so the snapshot is published here, only after
    // success and before the reply with the counts is built.
    if (counts) publish_snapshot(app_, emit_);
    return reply(counts);
  });
  add_main("get_roll_call", [&app](const Args& args) {
    auto batch_id = CommandArgs("get_roll_call", args).text("batchId");
    if (!batch_id) return invalid_args(batch_id.error());
    auto call = batch_roll_call(app, *batch_id);
    if (!call) return failed(call.error());
    return reply_json(roll_call_json(*call));
  });
  add_main("retry_commit", [this](const Args& args) {
    auto booklet_id = CommandArgs("retry_commit", args).text("bookletId");
    if (!booklet_id) return invalid_args(booklet_id.error());
    return reply(commands::retry_commit(app_, emit_, commits_, *booklet_id));
  });
  add_main("rename_booklet", [this](const Args& args) {
    CommandArgs a("rename_booklet", args);
    auto booklet_id = a.text("bookletId");
    if (!booklet_id) return invalid_args(booklet_id.error());
    auto identifier = a.text("identifier");
    if (!identifier) return invalid_args(identifier.error());
    return reply(commands::rename_booklet(app_, emit_, notice_, commits_, *booklet_id,
                                          *identifier));
  });
  add_main("set_aside_booklet", [this](const Args& args) {
    auto booklet_id = CommandArgs("set_aside_booklet", args).text("bookletId");
    if (!booklet_id) return invalid_args(booklet_id.error());
    return reply(commands::set_aside_booklet(app_, emit_, notice_, commits_, *booklet_id));
  });
  add_main("restore_booklet", [this](const Args& args) {
    auto booklet_id = CommandArgs("restore_booklet", args).text("bookletId");
    if (!booklet_id) return invalid_args(booklet_id.error());
    return reply(commands::restore_booklet(app_, emit_, notice_, commits_, *booklet_id));
  });
  add_main("open_booklet_file", [this](const Args& args) {
    auto booklet_id = CommandArgs("open_booklet_file", args).text("bookletId");
    if (!booklet_id) return invalid_args(booklet_id.error());
    // Looked up before the window is checked, so a booklet without a usable path gives its own
    // error even on a station with no window.
    auto path = commands::booklet_file_path(app_, *booklet_id);
    if (!path) return failed(path.error());
    // Loaded once into a local, so the null test and the call below use the same pointer even if
    // pickers_ changes in between.
    Pickers* pickers = pickers_.load();
    if (!pickers) {
      return failed(Error("This station has no window to show the file in; open it from the "
                          "booklet list in the browser."));
    }
    return reply(pickers->show_file(*path));
  });

  add_main("list_notices",
           [&app](const Args&) { return reply(db::list_notices(*app.db, kNoticeListLimit)); });
  add_main("dismiss_notice", [&app](const Args& args) {
    auto id = CommandArgs("dismiss_notice", args).text("id");
    if (!id) return invalid_args(id.error());
    auto dismissed = db::dismiss_notice(*app.db, *id, now_rfc3339());
    // Two outcomes are told apart: an error means the database call failed, while a false value
    // means no notice was dismissed for this id and is reported as not found. Success answers
    // "null".
    if (!dismissed) return failed(dismissed.error());
    if (!*dismissed) return failed(Error("notice " + *id + " not found"));
    return reply(Result<void>());
  });

  add_main("import_encryption_key_file", [&app](const Args& args) {
    auto path = CommandArgs("import_encryption_key_file", args).text("filePath");
    if (!path) return invalid_args(path.error());
    return reply(import_encryption_key_file(*app.db, *path));
  });
  add_main("list_encryption_keys",
           [&app](const Args&) { return reply(list_encryption_keys(*app.db)); });
  add_main("remove_encryption_key", [&app](const Args& args) {
    auto key_id = CommandArgs("remove_encryption_key", args).text("keyId");
    if (!key_id) return invalid_args(key_id.error());
    return reply(remove_encryption_key(*app.db, *key_id));
  });

  // The network commands run on the async pool and touch only the database.
  add_async("get_pairing_status",
            [&app](const Args&) { return reply(sync::get_pairing_status(*app.db)); });
  // Waiting on a slow server here holds a thread of the async pool and leaves the command thread
  // free for the other handlers.
  add_async("pair_station", [&app](const Args& args) {
    CommandArgs a("pair_station", args);
    auto url = a.text("apiBaseUrl");
    if (!url) return invalid_args(url.error());
    auto key = a.text("apiKey");
    if (!key) return invalid_args(key.error());
    return reply(sync::pair_station(*app.db, *url, *key));
  });
  add_async("unpair_station", [&app](const Args&) { return reply(sync::unpair_station(*app.db)); });
  add_async("trigger_sync_now", [&app](const Args&) {
    auto summary = sync::trigger_sync_now(*app.db);
    if (!summary) return failed(summary.error());
    // sync_summary_json already gives the finished text, so the reply is built directly;
    // reply_json would encode it again as a quoted string.
    return CommandReply{CommandReply::Status::kOk, sync::sync_summary_json(*summary)};
  });

  add_main("get_station_info", [this](const Args&) {
    // "window" is worked out on each call, so it follows pickers_ as it is at that moment.
    return reply_json(Json{{"version", kVersion},
                           {"window", pickers_.load() != nullptr},
                           {"defaultWatchDir", info_.default_watch_dir},
                           {"defaultOutputDir", info_.default_output_dir}});
  });
  add_main("pick_folder", [this](const Args& args) {
    auto title = CommandArgs("pick_folder", args).text("title");
    if (!title) return invalid_args(title.error());
    Pickers* pickers = pickers_.load();
    // The page gets null both when there is no window and when the picker returns no path;
    // "window" from get_station_info tells the two apart. pick_file answers the same way.
    return reply_json(optional_path(pickers ? pickers->pick_folder(*title) : std::nullopt));
  });
  add_main("pick_file", [this](const Args& args) {
    CommandArgs a("pick_file", args);
    auto title = a.text("title");
    if (!title) return invalid_args(title.error());
    auto extension = a.text("extension");
    if (!extension) return invalid_args(extension.error());
    Pickers* pickers = pickers_.load();
    return reply_json(
        optional_path(pickers ? pickers->pick_file(*title, *extension) : std::nullopt));
  });
}

}  // namespace qv

// Where the operator's notices go: stored first, so list_notices has them after a restart
// too, then sent to the listeners.
#pragma once

#include <memory>

#include "db/store.h"
#include "station/app_state.h"

namespace qv {

// A NoticeSink that stores each notice in `db` (a failure to store it is logged), logs it and
// hands it to `send`.
NoticeSink storing_notices(std::shared_ptr<db::Database> db, NoticeSink send);

}  // namespace qv

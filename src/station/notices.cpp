/*
 * Stores and logs each notice before passing it on, so a failed store is logged but does not keep
 * the notice from the listeners.
 */
#include "station/notices.h"

#include <utility>

#include <spdlog/spdlog.h>

namespace qv {

NoticeSink storing_notices(std::shared_ptr<db::Database> db, NoticeSink send) {
  return [db = std::move(db), send = std::move(send)](const Notice& notice) {
    if (auto stored = db::insert_notice(*db, notice); !stored) {
      spdlog::error("notice {} could not be stored: {}", notice.code, stored.error().full_text());
    }
    spdlog::warn("notice {}: {}", notice.code, notice.message);
    if (send) send(notice);
  };
}

}  // namespace qv

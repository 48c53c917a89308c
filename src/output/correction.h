// Corrections of a written booklet: renamed (written again from its photographs under the new
// name), set aside into the batch folder's "set-aside" folder, and restored from there.
//
// Each goes through the correction journal (db/recovery_store.h) the way a commit goes through
// the commit journal: the row's new values are entered, the new file's path and digest are
// noted before the file appears, the row then names the new file, the logs are rewritten, and
// only then is the old file removed. A crash at any instant leaves the old file with the old
// row, or the new file with the new row once settle_corrections has run; the file of the other
// is never left named by a row.
//
// Runs on the caller's thread, holding no lock but the store's inside each store call; the
// caller keeps corrections and commits of one batch from overlapping (they choose names in the
// same folder).
#pragma once

#include <string>
#include <vector>

#include "core/records.h"
#include "core/result.h"
#include "db/store.h"

namespace qv {

// Writes `booklet` of `batch` again from the photographs its page rows name, under
// `identifier` (trimmed), as a commit under that name writes it (same stem rules, clash suffix
// and format; an encrypted booklet is encrypted anew for the batch's profile), and removes the
// old file. The booklet keeps its id, pages and custody; it becomes "manual" (named by the
// operator), in a batch named by roll number with that roll number; a quarantine reason that
// said the identity was missing is cleared. Returns the booklet's updated row; the row as it is
// when `identifier` is already its identifier.
// Refused, changing nothing: an empty identifier, a booklet on the organisation's server or
// set aside, a batch whose output folder is gone, a photograph that is missing, has no recorded
// digest or no longer holds it.
Result<Booklet> rename_written_booklet(db::Database& db, const Batch& batch,
                                       const Booklet& booklet, const std::string& identifier);

// Moves the booklet's file into set_aside_folder (a name taken there gets the clash suffix);
// its status becomes kSetAsideStatus, so it leaves the logs, the roll call and the upload.
// Refused for a booklet on the organisation's server or set aside already, and when its file
// is missing or no longer holds what was written.
Result<Booklet> set_booklet_aside(db::Database& db, const Batch& batch, const Booklet& booklet);

// Moves a set-aside booklet's file back into the batch folder (a name taken meanwhile gets the
// clash suffix); it is "quarantine" again when it has a quarantine reason, else "ready".
Result<Booklet> restore_set_aside_booklet(db::Database& db, const Batch& batch,
                                          const Booklet& booklet);

// For start-up, before any commit or correction: finishes the corrections a crash
// interrupted. One whose new file is whole gets its row, logs and the old file removed; one
// that wrote nothing whole is dropped, leaving the booklet as it was. Returns the errors of
// entries that could not be settled now (kept for the next start).
std::vector<Error> settle_corrections(db::Database& db);

}  // namespace qv

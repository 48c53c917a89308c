// The store's side of a batch's candidate list (tables candidate_lists and candidates): the
// list as it was last attached, with the file it came from. Like store.h, every operation
// locks the Database itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/store.h"

namespace qv::db {

// Where a batch's list came from and when it was attached.
struct CandidateListSource {
  std::string batch_id;
  std::string file_path;
  std::string attached_at;
};

// One transaction: the batch's list (in its order) replaces any it had. Fails with the
// foreign-key error when the batch does not exist, and with the constraint error on a roll
// number listed twice; the old list stays then.
Result<void> replace_candidates(Database& db, const CandidateListSource& source,
                                const std::vector<Candidate>& candidates);

// The batch's candidates in the list's order; empty when it has no list.
Result<std::vector<Candidate>> list_candidates(Database& db, const std::string& batch_id);

// Where the batch's list came from, or none when it has no list.
Result<std::optional<CandidateListSource>> get_candidate_list_source(Database& db,
                                                                     const std::string& batch_id);

}  // namespace qv::db

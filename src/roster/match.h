// Matching an OCR read of a roll number against a batch's candidates.
//
// The cost of taking a read for a candidate is a weighted edit distance, in units of one plain
// slip: a character the reader got wrong with nothing pointing at it, or one it lost or added.
// Taking a character for one the engine weighed at that place, or for its look-alike twin
// (O/0/D, I/1/L, S/5, B/8, Z/2, G/6), or for anything at a place the engine was unsure of,
// costs a fraction of a slip; so does a lost or extra hyphen. A read is certain when its best
// candidate is reached by such cheap steps alone and every other candidate costs at least one
// plain slip more: nothing the engine saw could also have given another candidate.
//
// A CandidateIndex is built once per list and never changes, so any number of threads may
// match against one index at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/roll_read.h"
#include "roster/candidate_list.h"

namespace qv::roster {

// What the reader saw of one character: the one it chose, how sure the engine was (0 to 100)
// and the others it weighed for the same place with their scores (0 to 100).
using CharChoice = RollCharacter;

struct RollRead {
  std::string text;  // letters, digits and hyphens, upper case
  // One per character of `text`, when the reader knows them; otherwise (or when they do not
  // line up with `text`) empty.
  std::vector<CharChoice> characters;
  // The reader's own doubt. With characters that show where the doubt lies it adds nothing;
  // without them (or when none of them is doubtful) every place of the read counts as unsure.
  bool uncertain = false;
};

struct Match;

// The roll numbers of a list arranged for matching (a trie: lists of sequential numbers share
// most of each other's characters, so matching visits each shared prefix once).
class CandidateIndex {
 public:
  explicit CandidateIndex(const std::vector<Candidate>& candidates);

  std::size_t size() const { return size_; }

 private:
  friend Match match(const CandidateIndex& index, const RollRead& read);

  struct Node {
    char character = 0;
    std::uint32_t depth = 0;  // characters from the root
    std::uint32_t end = 0;    // one past the last node below this one (nodes in preorder)
    std::uint32_t first = 0;  // the node's candidates: candidates_[first, first + count)
    std::uint32_t count = 0;
  };
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> candidates_;  // indices into the list the index was built from
  std::size_t size_ = 0;
};

struct RankedCandidate {
  std::size_t index = 0;  // into the list the index was built from
  float cost = 0;         // in plain slips
};

struct Match {
  // Up to three candidates close to the read, cheapest first (ties in list order); empty when
  // the read is close to none.
  std::vector<RankedCandidate> ranked;
  bool certain = false;  // ranked[0] is the candidate, and no other is plausible
};

// The candidates of `index` closest to `read`, and whether the first is certain.
Match match(const CandidateIndex& index, const RollRead& read);

}  // namespace qv::roster

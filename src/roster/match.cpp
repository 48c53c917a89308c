#include "roster/match.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace qv::roster {

namespace {

// Costs are whole hundredths of a plain slip inside the matcher, so that sums and the
// comparisons of the certainty rule are exact.
using Cost = std::int64_t;

// A plain slip: a character read wrong with nothing pointing at the right one, or a character
// lost or added. The unit of every other cost.
constexpr Cost kPlainSlip = 100;

// A lost or extra hyphen. Hyphens are thin and short: the engine drops them or reads a dash of
// dirt as one far more often than it loses a figure, and lists and covers disagree on them, so
// losing one is the cheapest step there is; still not free, so that a read with its hyphen
// ranks before one without.
constexpr Cost kHyphenStep = 30;

// A character taken for its look-alike twin (O/0/D, I/1/L, S/5, B/8, Z/2, G/6) when the engine
// did not say it weighed the twin. Set so that two such fixes (70) cost less than one plain
// slip and three (105) about one: a read is more likely to hold two look-alike misreads than a
// wrong figure nothing pointed at.
constexpr Cost kTwinStep = 35;

// A character taken for one the engine weighed at that place: from kWeighedLeast when the
// engine scored it as high as the character it chose, rising linearly to kWeighedMost when it
// scored it at a tenth of that. kWeighedMost is the cost of any character at an unsure place
// (kUnsureStep), so a weak alternative is worth no more than knowing the place was in doubt.
constexpr Cost kWeighedLeast = 10;
constexpr Cost kWeighedMost = 60;

// An alternative scored under kWeighedRatio of the chosen character's score (core/roll_read.h)
// is not counted as weighed: the reader draws the same line when it decides whether a
// look-alike was in doubt.

// Any character at an unsure place: the engine chose with a confidence under kSureConfidence,
// or the reader was in doubt without saying where. Cheaper than a plain slip because the
// engine itself did not trust what it chose; as dear as the weakest alternative.
constexpr Cost kUnsureStep = kWeighedMost;

// Below kSureConfidence (core/roll_read.h) the engine was unsure of a character: the reader's
// own line for a doubtful character.

// A lost or extra character that doubles its neighbour ("11" read as one 1, "0" read as "00"):
// touching strokes of a doubled figure often merge or split. Still a plain slip for the
// certainty rule, but the likelier one, so that the right candidate ranks before its
// neighbours when a read lost a doubled figure (22MEC031 for 22MEC0311).
constexpr Cost kDoubledStep = 75;

// A read is close to a candidate when it costs at most this much per letter or digit of the
// read (0.3 of a slip: about one plain slip in three characters). The roll numbers of one hall
// differ from each other in up to three or four places; a read further than this from every
// candidate is about as far from the best one as the hall's numbers are from each other, so it
// names none of them. To be checked again on held-out photographed covers.
constexpr Cost kClosePerCharacter = 30;

// Reads longer than this are nothing like a roll number (the reader gives at most 20
// characters) and are matched to nothing, which also bounds the work of one read.
constexpr std::size_t kLongestRead = 64;

// Ranked candidates returned.
constexpr std::size_t kRanked = 3;

// The matcher compares (cost, plain slips) pairs, cost first, as one number.
using Key = std::int64_t;
constexpr int kPlainBits = 16;
constexpr Key key(Cost cost, bool plain) {
  return (cost << kPlainBits) | (plain ? 1 : 0);
}
constexpr Cost cost_of(Key k) {
  return k >> kPlainBits;
}
constexpr Key plains_of(Key k) {
  return k & ((Key{1} << kPlainBits) - 1);
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_letter_or_digit(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z');
}

// A weighed alternative's cost, or none (kPlainSlip) when it was scored too faintly.
Cost weighed_cost(float score, float chosen_confidence) {
  const float chosen = std::max(chosen_confidence, 1.0F);
  const float ratio = std::clamp(score / chosen, 0.0F, 1.0F);
  if (ratio < kWeighedRatio) return kPlainSlip;
  const float span = static_cast<float>(kWeighedMost - kWeighedLeast);
  const float from_top = (1.0F - ratio) / (1.0F - kWeighedRatio);
  return kWeighedLeast + static_cast<Cost>(span * from_top + 0.5F);
}

bool doubtful(const CharChoice& c) {
  if (c.confidence < kSureConfidence) return true;
  for (const auto& [alternative, score] : c.alternatives) {
    if (alternative != c.chosen && weighed_cost(score, c.confidence) < kPlainSlip) return true;
  }
  return false;
}

// What each step of aligning one read with the candidates costs.
class Steps {
 public:
  explicit Steps(const RollRead& read) : text_(read.text) {
    for (char& c : text_) c = ascii_upper(c);
    const std::size_t n = text_.size();
    const bool known = read.characters.size() == n;
    // A doubt the characters do not place makes every place unsure.
    bool placed = false;
    if (known) {
      for (const auto& c : read.characters) placed = placed || doubtful(c);
    }
    const bool all_unsure = read.uncertain && !placed;

    substitute_.assign(n * 256, key(kPlainSlip, true));
    extra_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const char r = text_[i];
      Key* row = &substitute_[i * 256];
      const bool unsure = all_unsure || (known && read.characters[i].confidence < kSureConfidence);
      if (unsure) std::fill(row, row + 256, key(kUnsureStep, false));
      for (auto group : kLookAlikeGroups) {
        if (group.find(r) == std::string_view::npos) continue;
        for (char twin : group) {
          Key& k = row[static_cast<unsigned char>(twin)];
          k = std::min(k, key(kTwinStep, false));
        }
      }
      if (known) {
        const CharChoice& choice = read.characters[i];
        for (const auto& [alternative, score] : choice.alternatives) {
          const Cost cost = weighed_cost(score, choice.confidence);
          if (cost >= kPlainSlip) continue;
          Key& k = row[static_cast<unsigned char>(ascii_upper(alternative))];
          k = std::min(k, key(cost, false));
        }
      }
      row[static_cast<unsigned char>(r)] = key(0, false);

      const bool doubled = (i > 0 && text_[i - 1] == r) || (i + 1 < n && text_[i + 1] == r);
      extra_[i] = r == '-'  ? key(kHyphenStep, false)
                  : doubled ? key(kDoubledStep, true)
                            : key(kPlainSlip, true);
    }
  }

  const std::string& text() const { return text_; }
  Key substitute(std::size_t i, char c) const {
    return substitute_[i * 256 + static_cast<unsigned char>(c)];
  }
  Key extra(std::size_t i) const { return extra_[i]; }
  // The candidate's `c` lost from the read, `before` being the candidate's character before it.
  static Key lost(char c, char before) {
    if (c == '-') return key(kHyphenStep, false);
    return c == before ? key(kDoubledStep, true) : key(kPlainSlip, true);
  }

 private:
  std::string text_;
  std::vector<Key> substitute_;  // [place of the read][candidate's character]
  std::vector<Key> extra_;       // the read's character at a place being one too many
};

struct Found {
  Key key;
  std::uint32_t index;
};

}  // namespace

CandidateIndex::CandidateIndex(const std::vector<Candidate>& candidates)
    : size_(candidates.size()) {
  std::vector<std::uint32_t> order(candidates.size());
  std::iota(order.begin(), order.end(), 0U);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return candidates[a].roll_number < candidates[b].roll_number;
  });
  // Sorted numbers make the nodes in preorder: each number adds the nodes past the prefix it
  // shares with the one before it.
  nodes_.push_back(Node{});
  std::vector<std::uint32_t> path = {0};  // the node at each depth of the previous number
  std::string_view previous;
  for (std::uint32_t index : order) {
    std::string_view number = candidates[index].roll_number;
    const std::size_t shared =
        std::mismatch(previous.begin(), previous.end(), number.begin(), number.end()).first -
        previous.begin();
    path.resize(shared + 1);
    for (std::size_t d = shared; d < number.size(); ++d) {
      nodes_.push_back(Node{number[d], static_cast<std::uint32_t>(d + 1), 0, 0, 0});
      path.push_back(static_cast<std::uint32_t>(nodes_.size() - 1));
    }
    Node& last = nodes_[path.back()];
    if (last.count == 0) last.first = static_cast<std::uint32_t>(candidates_.size());
    candidates_.push_back(index);
    ++last.count;
    previous = number;
  }
  std::vector<std::uint32_t> open;
  for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
    while (!open.empty() && nodes_[open.back()].depth >= nodes_[i].depth) {
      nodes_[open.back()].end = i;
      open.pop_back();
    }
    open.push_back(i);
  }
  for (std::uint32_t i : open) nodes_[i].end = static_cast<std::uint32_t>(nodes_.size());
}

Match match(const CandidateIndex& index, const RollRead& read) {
  if (read.text.empty() || read.text.size() > kLongestRead) return {};
  const Steps steps(read);
  const std::string& text = steps.text();
  const std::size_t n = text.size();
  const Cost close = kClosePerCharacter *
                     static_cast<Cost>(std::count_if(text.begin(), text.end(), is_letter_or_digit));
  // Every candidate within a plain slip of the closest bound is collected, so that the
  // certainty rule sees each one that could come within a slip of the best.
  const Cost collect = close + kPlainSlip - 1;

  // rows[d * (n + 1) + j]: the cheapest alignment of the read's first j characters with the
  // first d characters of the number at the node being visited.
  const std::size_t width = n + 1;
  std::vector<Key> rows(width);
  rows[0] = 0;
  for (std::size_t j = 1; j <= n; ++j) rows[j] = rows[j - 1] + steps.extra(j - 1);
  std::vector<char> path(1, 0);
  std::vector<Found> found;
  const auto take = [&](const CandidateIndex::Node& node, const Key* row) {
    if (node.count == 0 || cost_of(row[n]) > collect) return;
    for (std::uint32_t k = 0; k < node.count; ++k) {
      found.push_back({row[n], index.candidates_[node.first + k]});
    }
  };
  take(index.nodes_[0], rows.data());

  const auto& nodes = index.nodes_;
  for (std::uint32_t i = 1; i < nodes.size();) {
    const CandidateIndex::Node& node = nodes[i];
    const std::size_t d = node.depth;
    if (rows.size() < (d + 1) * width) rows.resize((d + 1) * width);
    if (path.size() <= d) path.resize(d + 1);
    path[d] = node.character;
    const Key* above = &rows[(d - 1) * width];
    Key* row = &rows[d * width];
    const Key lost = Steps::lost(node.character, d >= 2 ? path[d - 1] : 0);
    row[0] = above[0] + lost;
    Key least = row[0];
    for (std::size_t j = 1; j <= n; ++j) {
      row[j] = std::min({above[j - 1] + steps.substitute(j - 1, node.character), above[j] + lost,
                         row[j - 1] + steps.extra(j - 1)});
      least = std::min(least, row[j]);
    }
    // Costs only grow further down: nothing below is worth visiting.
    if (cost_of(least) > collect) {
      i = node.end;
      continue;
    }
    take(node, row);
    ++i;
  }

  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.key != b.key ? a.key < b.key : a.index < b.index;
  });
  Match result;
  for (const Found& f : found) {
    if (result.ranked.size() == kRanked || cost_of(f.key) > close) break;
    result.ranked.push_back({f.index, static_cast<float>(cost_of(f.key)) / kPlainSlip});
  }
  if (!result.ranked.empty()) {
    const Key best = found[0].key;
    const bool no_plain_slip = plains_of(best) == 0;
    // found[1] is the cheapest other; any other reached without a plain slip costs at least
    // as much as it, but must be looked for.
    const bool alone = found.size() == 1 || cost_of(found[1].key) >= cost_of(best) + kPlainSlip;
    const bool others_slip = std::all_of(found.begin() + 1, found.end(),
                                         [](const Found& f) { return plains_of(f.key) > 0; });
    result.certain = no_plain_slip && alone && others_slip;
  }
  return result;
}

}  // namespace qv::roster

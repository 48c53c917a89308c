#include "barcode/glyph_shape.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace qv {

int otsu_level(const GreyView& v) {
  std::array<std::uint64_t, 256> histogram{};
  for (std::uint32_t y = 0; y < v.height; ++y) {
    for (std::uint32_t x = 0; x < v.width; ++x) ++histogram[v.at(x, y)];
  }
  const double total = double(v.width) * v.height;
  double sum = 0;
  for (int i = 0; i < 256; ++i) sum += double(i) * histogram[i];
  double below = 0, below_sum = 0, best = -1;
  int level = 128;
  for (int t = 0; t < 256; ++t) {
    below += histogram[t];
    below_sum += double(t) * histogram[t];
    if (below == 0 || below == total) continue;
    const double mean_below = below_sum / below;
    const double mean_above = (sum - below_sum) / (total - below);
    const double between =
        below * (total - below) * (mean_below - mean_above) * (mean_below - mean_above);
    if (between > best) {
      best = between;
      level = t;
    }
  }
  return level;
}

namespace {

// One mark: a connected run of ink, its box in the crop and its own pixels.
struct Mark {
  int left = 0, top = 0, width = 0, height = 0;
  int area = 0;
  std::vector<std::uint8_t> ink;  // width x height, 1 where the mark has ink
  bool cut = false;               // cut from two characters run together

  bool at(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < height && ink[y * width + x] != 0;
  }
  int right() const { return left + width; }
};

// The 8-connected marks of the pixels at or below `level`.
std::vector<Mark> marks_of(const GreyView& v, int level) {
  const int w = static_cast<int>(v.width), h = static_cast<int>(v.height);
  std::vector<int> label(std::size_t(w) * h, -1);
  std::vector<Mark> marks;
  std::vector<std::pair<int, int>> stack, pixels;
  for (int y0 = 0; y0 < h; ++y0) {
    for (int x0 = 0; x0 < w; ++x0) {
      if (v.at(x0, y0) > level || label[y0 * w + x0] >= 0) continue;
      const int id = static_cast<int>(marks.size());
      stack.assign(1, {x0, y0});
      label[y0 * w + x0] = id;
      pixels.clear();
      int left = x0, right = x0, top = y0, bottom = y0;
      while (!stack.empty()) {
        const auto [x, y] = stack.back();
        stack.pop_back();
        pixels.emplace_back(x, y);
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
            int& l = label[ny * w + nx];
            if (l >= 0 || v.at(nx, ny) > level) continue;
            l = id;
            stack.emplace_back(nx, ny);
          }
        }
      }
      Mark m{left, top, right - left + 1, bottom - top + 1, static_cast<int>(pixels.size()), {}};
      m.ink.assign(std::size_t(m.width) * m.height, 0);
      for (const auto& [x, y] : pixels) m.ink[(y - top) * m.width + (x - left)] = 1;
      marks.push_back(std::move(m));
    }
  }
  return marks;
}

// `a` and `b` as one mark.
Mark joined(const Mark& a, const Mark& b) {
  const int left = std::min(a.left, b.left), top = std::min(a.top, b.top);
  Mark m{left,
         top,
         std::max(a.right(), b.right()) - left,
         std::max(a.top + a.height, b.top + b.height) - top,
         a.area + b.area,
         {}};
  m.ink.assign(std::size_t(m.width) * m.height, 0);
  for (const Mark* part : {&a, &b}) {
    for (int y = 0; y < part->height; ++y) {
      for (int x = 0; x < part->width; ++x) {
        if (part->at(x, y)) m.ink[(part->top - top + y) * m.width + (part->left - left + x)] = 1;
      }
    }
  }
  return m;
}

// Joins the pieces of a character that dim light and noise broke apart: two marks of some
// size, one over the other (sharing at least half the narrower one's columns), close
// together and no higher together than a capital and a third.
void join_pieces(std::vector<Mark>& marks, int cap) {
  const int least_area = std::max(8, cap * cap / 40);
  bool again = true;
  while (again) {
    again = false;
    for (std::size_t i = 0; i < marks.size() && !again; ++i) {
      for (std::size_t j = i + 1; j < marks.size() && !again; ++j) {
        const Mark& a = marks[i];
        const Mark& b = marks[j];
        if (a.area < least_area || b.area < least_area) continue;
        const int shared = std::min(a.right(), b.right()) - std::max(a.left, b.left);
        const int gap = std::max(a.top, b.top) - std::min(a.top + a.height, b.top + b.height);
        const int height = std::max(a.top + a.height, b.top + b.height) - std::min(a.top, b.top);
        if (2 * shared < std::min(a.width, b.width) || 3 * gap > cap || 3 * height > 4 * cap) {
          continue;
        }
        marks[i] = joined(a, b);
        marks.erase(marks.begin() + static_cast<std::ptrdiff_t>(j));
        again = true;
      }
    }
  }
}

// The marks that are characters, left to right: as high as the tallest ones, or a hyphen
// (a short bar in the middle of their height); specks, dots and rules are left out.
std::vector<Mark> character_marks(std::vector<Mark> marks) {
  std::vector<int> heights;
  for (const Mark& m : marks) {
    if (m.area >= 8) heights.push_back(m.height);
  }
  if (heights.empty()) return {};
  std::sort(heights.begin(), heights.end());
  // The height of a capital: the tall marks outnumber everything but specks.
  const int cap = heights[heights.size() * 3 / 4];
  join_pieces(marks, cap);
  int band_top = 1 << 30, band_bottom = 0;
  for (const Mark& m : marks) {
    if (m.height >= cap * 7 / 10 && m.height <= cap * 13 / 10) {
      band_top = std::min(band_top, m.top);
      band_bottom = std::max(band_bottom, m.top + m.height);
    }
  }
  std::vector<Mark> out;
  for (Mark& m : marks) {
    const bool letter = m.height >= cap * 7 / 10 && m.height <= cap * 13 / 10 && m.width <= 2 * cap;
    const int middle = m.top + m.height / 2;
    const bool hyphen = m.height < cap / 2 && m.width * 5 >= cap && 2 * m.width >= 3 * m.height &&
                        middle > band_top + (band_bottom - band_top) / 4 &&
                        middle < band_bottom - (band_bottom - band_top) / 4;
    if (letter || hyphen) out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(), [](const Mark& a, const Mark& b) { return a.left < b.left; });
  return out;
}

// How wide an O or a 0 is, in widths of the word's other digits, up to which it is a 0 and
// from which it is an O; and in its own heights, which must not say otherwise (without other
// digits, they alone decide, with a wider margin). Measured on these two and the digits 2, 5,
// 6 and 8 printed in DejaVu, Liberation and FreeFont, regular, bold and condensed, at 24 to 36
// points, sharp and blurred: a 0 is at most 1.22 digit widths (0.89 heights, in bold) and an O
// at least 1.29 (0.81 heights, condensed).
constexpr double kZeroUpTo = 1.17, kOFrom = 1.26;
constexpr double kZeroAspectUpTo = 0.72, kOAspectFrom = 0.92;
constexpr double kNotZeroAspect = 0.80, kNotOAspect = 0.80;
constexpr std::string_view kOtherDigits = "23456789";
// The clear ends of the measures of one_or_i, z_or_two and s_or_five (each says how they were
// measured).
constexpr double kOneShift = 0.10, kIShift = 0.05, kIEnds = 0.8, kIHead = 0.04;
constexpr double kBareBar = 0.3;  // no wider than this share of its height
constexpr double kZFrom = 0.16, kTwoUpTo = 0.08;
// Capitals on a cover photographed at 2400 x 1800 are about 20 pixels high: a Z is settled
// only when its bar reaches past the middle by this many pixels too. A 2 turned and blurred
// reaches 2 pixels (0.17 of its width) past its bowl; the narrowest Z measured reached 3.
constexpr int kZFromPixels = 3;
// A round mark narrower than this share of its height, or wider, is not a whole O or 0 but a
// piece of one that dim light broke, or two run together, and the word's marks are not one per
// character: the narrowest 0 measured is 0.62 of its height, the widest O 1.06; the pieces
// measured 0.37 to 0.58, and 1.16.
constexpr double kRoundLeast = 0.6, kRoundMost = 1.1;
constexpr double kSFrom = 0.85, kFiveUpTo = 0.62;
// Figures are printed at one pitch (the same advance for every digit), and a word space adds a
// quarter to a half of it: two digits whose middles stand no further apart than this many
// times the word's usual pitch are of one word, measured over at least this many pairs.
constexpr double kOnePitch = 1.2;
constexpr std::size_t kLeastPitches = 3;
// A mark this many times as wide as the word's median mark is two characters run together.
constexpr double kTwoWide = 1.7;

// The leftmost and rightmost ink of rows [from, to), or none when they have no ink.
std::optional<std::pair<int, int>> ink_span(const Mark& m, int from, int to) {
  int least = m.width, most = -1;
  for (int y = std::max(0, from); y < std::min(m.height, to); ++y) {
    for (int x = 0; x < m.width; ++x) {
      if (!m.at(x, y)) continue;
      least = std::min(least, x);
      most = std::max(most, x);
    }
  }
  if (most < 0) return std::nullopt;
  return std::pair{least, most};
}

// The mean column of the ink of rows [from, to), or none when they have no ink.
std::optional<double> ink_middle(const Mark& m, int from, int to) {
  double sum = 0;
  int count = 0;
  for (int y = std::max(0, from); y < std::min(m.height, to); ++y) {
    for (int x = 0; x < m.width; ++x) {
      if (!m.at(x, y)) continue;
      sum += x;
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return sum / count;
}

// '1' when the mark's top third reaches further left or right than its bottom third by a
// tenth of its height (the flag of a 1, or its foot). 'I' when the two thirds line up, the ink
// of its top quarter sits over its stem (no flag pulling it aside) and it is either a bar
// with even ends (its top and bottom rows span its width: plain, or with serifs at both ends)
// or a bare bar (blur rounds a thin bar's ends). 0 when neither. Measured on the same fonts
// turned by up to 1.8 degrees: an I's thirds differ by at most 0.07 heights and its top
// quarter's middle sits within 0.04 heights of its stem's; most 1s' thirds differ by 0.1 or
// more; a 1 of FreeSerif can pass for an I.
char one_or_i(const Mark& m) {
  const int third = std::max(1, m.height / 3);
  const auto top = ink_span(m, 0, third), bottom = ink_span(m, m.height - third, m.height);
  if (!top || !bottom) return 0;
  const int shift =
      std::max(std::abs(top->first - bottom->first), std::abs(top->second - bottom->second));
  if (shift >= kOneShift * m.height) return '1';
  if (shift > kIShift * m.height) return 0;
  const auto stem = ink_middle(m, 3 * m.height / 8, 5 * m.height / 8);
  const auto head = ink_middle(m, 0, m.height / 4);
  if (!stem || !head || std::abs(*stem - *head) > kIHead * m.height) return 0;
  const int band = std::max(2, m.height / 8);
  const auto top_rows = ink_span(m, 0, band), bottom_rows = ink_span(m, m.height - band, m.height);
  const auto full = [&](const std::optional<std::pair<int, int>>& span) {
    return span && span->second - span->first + 1 >= kIEnds * m.width;
  };
  const bool bare_bar = m.width <= kBareBar * m.height;
  return (full(top_rows) && full(bottom_rows)) || bare_bar ? 'I' : 0;
}

// 'Z' when the mark's top reaches well further right than its middle (Z's bar over its
// diagonal), '2' when it does not (a 2's bowl reaches as far right at mid height as its arch
// at the top); 0 in between. Measured on the same fonts, turned and blurred: the rightmost
// ink of the top fifth less that of the rows from two fifths to half the height is at least
// 0.13 widths for a Z and at most 0.10 for a 2.
char z_or_two(const Mark& m) {
  const auto top = ink_span(m, 0, std::max(1, m.height / 5));
  const auto middle = ink_span(m, 2 * m.height / 5, std::max(2 * m.height / 5 + 1, m.height / 2));
  if (!top || !middle) return 0;
  const double reach = double(top->second - middle->second) / m.width;
  const int pixels = top->second - middle->second;
  return reach >= kZFrom && pixels >= kZFromPixels ? 'Z' : reach <= kTwoUpTo ? '2' : 0;
}

// How much of the mark is left where it is when it is turned upside down: the overlap of the
// mark and its half turn over their union, at the best of the nine placements a pixel apart.
double turn_overlap(const Mark& m) {
  double best = 0;
  for (int sy = -1; sy <= 1; ++sy) {
    for (int sx = -1; sx <= 1; ++sx) {
      int both = 0, either = 0;
      for (int y = 0; y < m.height; ++y) {
        for (int x = 0; x < m.width; ++x) {
          const bool a = m.at(x, y), b = m.at(m.width - 1 - x + sx, m.height - 1 - y + sy);
          both += a && b;
          either += a || b;
        }
      }
      if (either > 0) best = std::max(best, double(both) / either);
    }
  }
  return best;
}

// 'S' when the mark is much the same upside down (an S is), '5' when it is far from it; 0 in
// between. Measured on the same fonts, turned and blurred: an S keeps 0.66 to 0.92 of itself,
// a 5 0.28 to 0.82 (the higher ones bold at small sizes), so only the clear ends decide.
char s_or_five(const Mark& m) {
  const double kept = turn_overlap(m);
  return kept >= kSFrom ? 'S' : kept <= kFiveUpTo ? '5' : 0;
}

// The part of `m` in columns [from, to), as a mark of its own.
Mark columns_of(const Mark& m, int from, int to) {
  Mark part{m.left + from, m.top, to - from, m.height, 0, {}, true};
  part.ink.assign(std::size_t(part.width) * part.height, 0);
  for (int y = 0; y < m.height; ++y) {
    for (int x = from; x < to; ++x) {
      if (!m.at(x, y)) continue;
      part.ink[y * part.width + (x - from)] = 1;
      ++part.area;
    }
  }
  return part;
}

// Splits up to `missing` marks that are two characters run together (blur joins a 5 to the
// 0 after it): each mark at least kTwoWide times as wide as the median mark is cut at its
// column with the least ink in its middle third. Only when exactly `missing` marks are that
// wide: otherwise the count still will not match and nothing is settled.
void split_touching(std::vector<Mark>& marks, std::size_t missing) {
  if (marks.size() < 2) return;
  std::vector<int> widths;
  for (const Mark& m : marks) widths.push_back(m.width);
  std::sort(widths.begin(), widths.end());
  const double usual = widths[widths.size() / 2];
  const auto wide = [&](const Mark& m) { return m.width >= kTwoWide * usual; };
  if (static_cast<std::size_t>(std::count_if(marks.begin(), marks.end(), wide)) != missing) return;
  std::vector<Mark> out;
  for (Mark& m : marks) {
    if (!wide(m)) {
      out.push_back(std::move(m));
      continue;
    }
    int cut = m.width / 2, least = m.height + 1;
    for (int x = m.width / 3; x < m.width - m.width / 3; ++x) {
      int ink = 0;
      for (int y = 0; y < m.height; ++y) ink += m.at(x, y);
      if (ink < least) least = ink, cut = x;
    }
    out.push_back(columns_of(m, 0, cut));
    out.push_back(columns_of(m, cut, m.width));
  }
  marks = std::move(out);
}

std::vector<Mark> word_marks(const GreyView& word) {
  if (!word.data || word.width < 4 || word.height < 4) return {};
  return character_marks(marks_of(word, otsu_level(word)));
}

// The marks of `word`, as near one per character of a text `count` long as they come: a
// neighbour's ink cut by the crop's side is left out, two characters run together are split.
std::vector<Mark> marks_for(const GreyView& word, std::size_t count) {
  std::vector<Mark> marks = word_marks(word);
  while (marks.size() > count &&
         (marks.front().left == 0 || marks.back().right() == static_cast<int>(word.width))) {
    if (marks.front().left == 0) {
      marks.erase(marks.begin());
    } else {
      marks.pop_back();
    }
  }
  if (!marks.empty() && marks.size() < count) split_touching(marks, count - marks.size());
  return marks;
}

// Where the engine read one O or 0 twice ("O0" for one mark): the last character of the only
// run of two or more of them in `text`, or none (every one of the run is settled by its mark
// afterwards, so which goes does not matter).
std::optional<std::size_t> read_twice(std::string_view text) {
  const auto round = [&](std::size_t k) { return text[k] == 'O' || text[k] == '0'; };
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (!round(i) || !round(i + 1)) continue;
    std::size_t end = i + 1;
    while (end + 1 < text.size() && round(end + 1)) ++end;
    if (at) return std::nullopt;
    at = end;
    i = end;
  }
  return at;
}

// True when the mark of an O or a 0 has the proportions of a whole one.
bool whole_round(const Mark& m) {
  const double aspect = double(m.width) / m.height;
  return aspect >= kRoundLeast && aspect <= kRoundMost;
}

// What the mark of an O or a 0 is, or 0 when it is unclear.
char o_or_zero(const Mark& m, const std::optional<double>& digit_width) {
  const double aspect = double(m.width) / m.height;
  if (!digit_width) return aspect <= kZeroAspectUpTo ? '0' : aspect >= kOAspectFrom ? 'O' : 0;
  const double wide = m.width / *digit_width;
  if (wide <= kZeroUpTo && aspect <= kNotZeroAspect) return '0';
  if (wide >= kOFrom && aspect >= kNotOAspect) return 'O';
  return 0;
}

}  // namespace

bool shape_twins(char a, char b) {
  const auto pair = [&](char x, char y) { return (a == x && b == y) || (a == y && b == x); };
  return pair('O', '0') || pair('I', '1') || pair('Z', '2') || pair('S', '5');
}

ShapeCheck check_look_alikes(const GreyView& word, std::string_view text) {
  ShapeCheck out;
  out.text = std::string(text);
  if (text.empty()) return out;
  std::vector<Mark> marks = marks_for(word, text.size());
  std::string read(text);
  if (marks.size() + 1 == read.size()) {
    if (const auto twice = read_twice(read)) {
      read.erase(*twice, 1);
      out.dropped = twice;
    }
  }
  // The count can match by chance, a broken O making up for two characters run together. A
  // piece cut from two characters run together is as wide as the cut leaves it: only its own
  // character is put in doubt.
  const auto round = [&](std::size_t i) { return read[i] == 'O' || read[i] == '0'; };
  bool whole = marks.size() == read.size();
  for (std::size_t i = 0; whole && i < read.size(); ++i) {
    whole = !round(i) || marks[i].cut || whole_round(marks[i]);
  }
  if (!whole) {
    out.dropped.reset();
    return out;
  }
  out.matched = true;
  out.text = read;
  std::vector<int> digit_widths;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (kOtherDigits.find(read[i]) != std::string_view::npos) {
      digit_widths.push_back(marks[i].width);
    }
  }
  std::optional<double> digit_width;
  if (!digit_widths.empty()) {
    std::sort(digit_widths.begin(), digit_widths.end());
    digit_width = digit_widths[digit_widths.size() / 2];
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    char shape = 0;
    if (round(i) && !whole_round(marks[i])) {
      out.verdicts.push_back(ShapeVerdict::disputed);
      continue;
    }
    if (round(i)) {
      shape = o_or_zero(marks[i], digit_width);
    } else if (read[i] == 'S' || read[i] == '5') {
      shape = s_or_five(marks[i]);
    } else if (read[i] == 'Z' || read[i] == '2') {
      shape = z_or_two(marks[i]);
    } else if (read[i] == 'I' || read[i] == '1') {
      shape = one_or_i(marks[i]);
      // A 1 of a few serif fonts has ends like an I: an I is only confirmed, never made. But a
      // 1 shaped like an I may be one.
      if (shape == 'I' && read[i] == '1') {
        out.verdicts.push_back(ShapeVerdict::disputed);
        continue;
      }
    } else {
      out.verdicts.push_back(ShapeVerdict::not_settled);
      continue;
    }
    if (shape == 0) {
      out.verdicts.push_back(ShapeVerdict::unclear);
    } else if (shape == read[i]) {
      out.verdicts.push_back(ShapeVerdict::agrees);
    } else {
      out.text[i] = shape;
      out.verdicts.push_back(ShapeVerdict::corrected);
    }
  }
  return out;
}

bool one_word_across(const GreyView& words, std::string_view text, std::size_t split) {
  const auto digit = [&](std::size_t i) {
    return std::isdigit(static_cast<unsigned char>(text[i])) != 0;
  };
  if (split == 0 || split >= text.size() || !digit(split - 1) || !digit(split)) return false;
  const std::vector<Mark> marks = marks_for(words, text.size());
  if (marks.size() != text.size()) return false;
  const auto middle = [&](std::size_t i) { return marks[i].left + marks[i].width / 2.0; };
  std::vector<double> pitches;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (i + 1 != split && digit(i) && digit(i + 1)) pitches.push_back(middle(i + 1) - middle(i));
  }
  if (pitches.size() < kLeastPitches) return false;
  std::sort(pitches.begin(), pitches.end());
  return middle(split) - middle(split - 1) <= kOnePitch * pitches[pitches.size() / 2];
}

}  // namespace qv

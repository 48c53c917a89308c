#include "barcode/printed_lines.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <memory>

#include "barcode/glyph_shape.h"

namespace qv {

namespace {

struct Mark {
  int left, top, right, bottom;  // right and bottom one past the last pixel
  int height() const { return bottom - top; }
};

struct Row {
  std::vector<Mark> marks;
  Mark last() const { return marks.back(); }
};

// The 8-connected marks of the pixels darker than the view's Otsu level, by their boxes.
std::vector<Mark> marks_of(const GreyView& page) {
  const int otsu = otsu_level(page);
  // Halfway between Otsu's level and the ink's mean: blur greys the paper between printed
  // characters, which Otsu's level would join into one mark.
  std::uint64_t ink = 0, ink_sum = 0;
  for (std::uint32_t y = 0; y < page.height; ++y) {
    const std::uint8_t* row = page.data + std::size_t{y} * page.stride;
    for (std::uint32_t x = 0; x < page.width; ++x) {
      if (row[x] < otsu) {
        ++ink;
        ink_sum += row[x];
      }
    }
  }
  const int level = ink == 0 ? otsu : static_cast<int>((otsu + ink_sum / ink) / 2);
  std::unique_ptr<PIX, void (*)(PIX*)> pix(
      pixCreate(static_cast<l_int32>(page.width), static_cast<l_int32>(page.height), 1),
      [](PIX* p) { pixDestroy(&p); });
  if (!pix) return {};
  l_uint32* data = pixGetData(pix.get());
  const l_int32 wpl = pixGetWpl(pix.get());
  for (std::uint32_t y = 0; y < page.height; ++y) {
    l_uint32* line = data + std::size_t{y} * wpl;
    const std::uint8_t* row = page.data + std::size_t{y} * page.stride;
    for (std::uint32_t x = 0; x < page.width; ++x) {
      if (row[x] < level) SET_DATA_BIT(line, x);
    }
  }
  std::unique_ptr<BOXA, void (*)(BOXA*)> boxes(pixConnCompBB(pix.get(), 8),
                                              [](BOXA* b) { boxaDestroy(&b); });
  std::vector<Mark> marks;
  if (!boxes) return marks;
  const l_int32 n = boxaGetCount(boxes.get());
  marks.reserve(static_cast<std::size_t>(n));
  for (l_int32 i = 0; i < n; ++i) {
    l_int32 x = 0, y = 0, w = 0, h = 0;
    if (boxaGetBoxGeometry(boxes.get(), i, &x, &y, &w, &h) == 0) {
      marks.push_back({x, y, x + w, y + h});
    }
  }
  return marks;
}

// Of a character's height: neither a dot nor a rule nor a block.
bool text_high(const Mark& m, int min_height, int max_height) {
  const int w = m.right - m.left, h = m.height();
  return h >= min_height && h <= max_height && w <= kMaxRunAspect * h && 10 * w >= h;
}

// Shaped like one character, not like a word written in one stroke (nor like characters
// that blur ran together).
bool character_like(const Mark& m) {
  return m.right - m.left <= kMaxCharacterAspect * m.height();
}

// Whether `m` goes on after `row`'s last mark: on the same line (overlapping it by half the
// lower's height), of a like height, at most two heights to its right.
bool continues(const Row& row, const Mark& m) {
  const Mark last = row.last();
  const int low = std::min(last.height(), m.height()), high = std::max(last.height(), m.height());
  const int overlap = std::min(last.bottom, m.bottom) - std::max(last.top, m.top);
  const int gap = m.left - last.right;
  return 2 * overlap >= low && 10 * high <= 18 * low && gap <= 2 * high && 10 * gap >= -3 * low;
}

// The middle of `values`.
int median(std::vector<int> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// A row of enough marks, half of them single characters or more, of one height within a
// third, and most standing on one straight baseline (turned with the page) within a fifth of
// that height: handwriting's letters go up and down.
bool printed(const Row& row) {
  std::vector<int> heights;
  std::vector<double> xs, bottoms;
  for (const Mark& m : row.marks) {
    if (!character_like(m)) continue;
    heights.push_back(m.height());
    xs.push_back(0.5 * (m.left + m.right));
    bottoms.push_back(m.bottom);
  }
  const std::size_t characters = heights.size();
  if (characters < kMinPrintedMarks || 2 * characters < row.marks.size()) return false;
  const int height = median(heights);
  // The baseline by least squares through the characters' bottoms.
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < characters; ++i) {
    mx += xs[i];
    my += bottoms[i];
  }
  mx /= characters;
  my /= characters;
  double sxy = 0, sxx = 0;
  for (std::size_t i = 0; i < characters; ++i) {
    sxy += (xs[i] - mx) * (bottoms[i] - my);
    sxx += (xs[i] - mx) * (xs[i] - mx);
  }
  const double slope = sxx > 0 ? sxy / sxx : 0;
  std::size_t alike = 0, aligned = 0;
  for (std::size_t i = 0; i < characters; ++i) {
    alike += 3 * std::abs(heights[i] - height) <= height;
    aligned += 5 * std::abs(bottoms[i] - (my + slope * (xs[i] - mx))) <= height;
  }
  return 5 * alike >= 3 * characters && 5 * aligned >= 3 * characters;
}

}  // namespace

std::vector<PixelBox> find_printed_lines(const GreyView& page) {
  if (page.width < 16 || page.height < 16) return {};
  const int min_height = std::max(5, static_cast<int>(page.height / 400));
  const int max_height = std::max(min_height + 1, static_cast<int>(page.height / kMaxTextHeightShare));
  std::vector<Mark> marks = marks_of(page);
  std::erase_if(marks, [&](const Mark& m) { return !text_high(m, min_height, max_height); });
  std::sort(marks.begin(), marks.end(),
            [](const Mark& a, const Mark& b) { return a.left < b.left; });

  std::vector<Row> open, done;
  for (const Mark& m : marks) {
    // Rows that nothing further right can continue are finished.
    for (auto it = open.begin(); it != open.end();) {
      if (m.left - it->last().right > 2 * std::max(it->last().height(), max_height / 2)) {
        done.push_back(std::move(*it));
        it = open.erase(it);
      } else {
        ++it;
      }
    }
    Row* best = nullptr;
    int best_overlap = 0;
    for (Row& row : open) {
      if (!continues(row, m)) continue;
      const int overlap =
          std::min(row.last().bottom, m.bottom) - std::max(row.last().top, m.top);
      if (!best || overlap > best_overlap) {
        best = &row;
        best_overlap = overlap;
      }
    }
    if (best) {
      best->marks.push_back(m);
    } else {
      open.push_back(Row{{m}});
    }
  }
  done.insert(done.end(), std::make_move_iterator(open.begin()),
              std::make_move_iterator(open.end()));

  std::vector<PixelBox> lines;
  for (const Row& row : done) {
    if (!printed(row)) continue;
    Mark box = row.marks.front();
    for (const Mark& m : row.marks) {
      box = {std::min(box.left, m.left), std::min(box.top, m.top), std::max(box.right, m.right),
             std::max(box.bottom, m.bottom)};
    }
    const int room = box.height() / 2;
    const int left = std::max(0, box.left - room), top = std::max(0, box.top - room);
    const int right = std::min(static_cast<int>(page.width), box.right + room);
    const int bottom = std::min(static_cast<int>(page.height), box.bottom + room);
    lines.push_back({static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                     static_cast<std::uint32_t>(right - left),
                     static_cast<std::uint32_t>(bottom - top)});
  }
  std::sort(lines.begin(), lines.end(), [](const PixelBox& a, const PixelBox& b) {
    return a.top != b.top ? a.top < b.top : a.left < b.left;
  });
  return lines;
}

}  // namespace qv

// Two looks at a photographed page that catch the operator's commonest slips: a page shot
// twice (the page was not turned, or the camera fired twice) and a page too blurred to read.
//
// Both work on one small copy of the page (about 1200 to 1600 pixels along its long edge), made
// once per page by measure_page; neither touches shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "imaging/page_image.h"

namespace qv {

// The warning words a page can carry (Page::warnings).
inline constexpr const char* kWarningSameAsPrevious = "same_as_previous";
inline constexpr const char* kWarningBlurred = "blurred";

// The fine detail of the page's grey on a fixed grid of kFingerprintColumns x kFingerprintRows
// cells over the whole frame, row by row (each cell's mean less that of the cells around it):
// small enough to keep with every page, fine enough to tell one written page from the next,
// and ready to compare with the next page's without more work.
inline constexpr std::uint32_t kFingerprintColumns = 80;
inline constexpr std::uint32_t kFingerprintRows = 60;
using PageFingerprint = std::vector<std::int16_t>;

struct PageMeasures {
  PageFingerprint fingerprint;  // empty for an image too small to have one
  // How sharp the page's ink edges are, 0 (no edge at all) to 1 (every edge a clean step),
  // the median over the edges of enough contrast; none when the page has too few such edges
  // to judge (a blank page, a frame without paper).
  std::optional<double> sharpness;
  std::uint32_t edges = 0;  // the edges sharpness was taken over
};

PageMeasures measure_page(const GreyView& grey);

// True when the sharpness measured says the page cannot be read.
bool is_blurred(const PageMeasures& measures);

// How alike two fingerprints are, a shift of up to a cell allowed for: the best correlation
// of their detail, -1 to 1; none when either is empty or their sizes differ. A few dot
// products of 4800 cells: cheap enough for the page pipeline's lock.
std::optional<double> fingerprint_likeness(const PageFingerprint& a, const PageFingerprint& b);

// True when the two fingerprints are of the same photographed page.
bool same_photograph(const PageFingerprint& a, const PageFingerprint& b);

// Adds the "same_as_previous" warning to `page` when it is nearly the same photograph as
// `previous`, the page before it in its booklet. Two blank pages are never taken for one shot:
// blank sheets are alike, and the blank mark already asks for a look.
void warn_if_shot_again(const Page& previous, Page& page);

}  // namespace qv

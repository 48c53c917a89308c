// Page analysis: one decode of a page photograph, then the blank test, the code search, the
// roll number (when asked for) and a small preview, gathered into the page's record.
//
// analyze_page is a blocking call meant for a worker thread; it touches no shared state and
// its only effects outside memory are reading the file and, for roll numbers, the OCR runs.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "barcode/roll_number.h"
#include "core/records.h"
#include "core/result.h"
#include "imaging/page_image.h"

namespace qv {

// What the running batch's candidate list makes of a roll number read on a page: the roll
// number the page carries, whether it is uncertain, and the closest candidates.
struct RollDecision {
  OptText roll_number;
  bool uncertain = false;
  std::vector<Candidate> candidates;  // best first, at most three
};

// Decides a read against a candidate list (the station hands one in when its batch has a
// list); called on the analysis thread, so it must be safe to call from any thread.
using RollMatcher = std::function<RollDecision(const RollNumberRead&)>;

struct PageAnalysisRequest {
  std::filesystem::path source_path;
  std::string captured_at;  // copied into the page unchanged
  bool detect_roll_number = false;
  RollMatcher match_roll;  // none: a read is kept as the reader gave it
};

// The analysed page and what happened on the way that the operator should hear of.
struct AnalysedPage {
  Page page;
  bool ocr_timed_out = false;        // the roll line read was stopped at its time limit
  std::optional<PixelBox> code_box;  // where the page's code was found, if any
};

// Takes `read` into `page`, decided by `match` when one is given: its roll number, whether it
// is uncertain, the closest candidates, and for an uncertain read the photographed line it
// came from (cut from `grey`, the page it was read on).
void keep_roll_number_read(Page& page, const RollNumberRead& read, const GreyView& grey,
                           const RollMatcher& match = {});

// The analysed page with a fresh id and page_index 0, or the decoder's or file system's error.
Result<Page> analyze_page(const PageAnalysisRequest& request);

// analyze_page's work, with the notes above.
Result<AnalysedPage> analyze_page_with_notes(const PageAnalysisRequest& request);

// The same on the file's content, already read by the caller.
Result<AnalysedPage> analyze_page_with_notes(const PageAnalysisRequest& request, std::string bytes);

// The page of `bytes` without its roll number (`request.detect_roll_number` is not looked at),
// handed to `page_ready` as soon as it is known, then the roll number read on the same decoded
// image: the page can be shown while its roll number is still being read. A file that cannot
// be decoded gives `page_ready` the error, and no roll number.
RollNumberRead analyze_page_then_roll_number(
    const PageAnalysisRequest& request, std::string bytes,
    const std::function<void(Result<AnalysedPage>)>& page_ready);

// The same on an already decoded image; `source_path` and `captured_at` are copied as given.
Page analyze_decoded(const DecodedPage& image, const PageAnalysisRequest& request);

// The share of the samples (every 4th pixel of every 4th row) that are ink, a sample being
// ink when it is darker than 0.75 of its local background, so that shaded, vignetted or dim
// light does not make plain paper look written on. The samples are cut into blocks of
// 16 x 16; a block's paper level is the level its brightest tenth of samples reach, and its
// background is that level or, when brighter, the median paper level of the block and the
// blocks around it. A frame whose brightest block is below grey 64 holds no paper: all of it
// is ink (1). An empty image has none (0).
double page_ink_share(const GreyView& grey);

// True when fewer than 0.35 % of the samples are ink (page_ink_share): an empty image is
// blank, a frame with no paper is not.
bool is_blank_page(const GreyView& grey);

// The preview analyze_page makes, of the page file at `path`: the decoder's or file system's
// error when it cannot be read.
Result<std::string> page_preview_data_url(const std::filesystem::path& path);

// The image scaled to fit `long_edge` (never enlarged, bilinear), as a JPEG data URL with the
// quality clamped to 50..90.
Result<std::string> make_preview_data_url(const vips::VImage& image, std::uint32_t long_edge,
                                          int quality);

}  // namespace qv

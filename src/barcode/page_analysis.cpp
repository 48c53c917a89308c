#include "barcode/page_analysis.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <vector>

#include "barcode/code_reader.h"
#include "barcode/page_checks.h"
#include "barcode/roll_number.h"
#include "core/base64.h"
#include "core/ids.h"
#include "imaging/page_jpeg.h"
#include "imaging/turbo_jpeg.h"

namespace qv {

namespace {

// The blank test looks at every 4th pixel of every 4th row: 750 000 samples of a 12 MP
// photograph, plenty for ink covering a few thousandths of the page.
constexpr std::uint32_t kSampleStep = 4;
// The paper's level is taken per block of 16 x 16 samples (64 x 64 pixels, about a line of
// handwriting high on a 12 MP page). With blocks twice as large, the light falling to half
// towards the corners of the vignetted fixtures turns 0.2 % of their plain pages into ink
// (under 0.01 % at this size); smaller blocks only cost more.
constexpr std::uint32_t kBlockSamples = 16;
// A block's paper level is the level its brightest tenth of samples reach: the paper's level
// as long as a tenth of the block is paper, whatever ink or board covers the rest.
constexpr double kPaperShare = 0.10;
// A sample is ink when darker than this share of its background: a ratio, so that shade and
// dim light, which scale paper and ink alike, leave the count alone. It lies between what
// must not count, printed light-blue ruling (0.78 of the paper) and the fixtures' board
// beside the page (0.88, down to 0.8 at vignetted corners), and faint pencil on the dim,
// low-contrast fixture exposure (0.64 to 0.71), which must.
constexpr double kInkRatio = 0.75;
// A frame whose brightest block is darker than this holds no paper (a black frame, a capped
// lens): all of it counts as ink, as nothing there is a blank page. Paper shot dim is well
// above it (grey 150 at the dark side of the dim fixtures).
constexpr int kMinPaperLevel = 64;
// A page is blank when fewer than this share of its samples are ink: three pen ticks (0.005 %)
// stay far below it; a printed header alone (1.2 %) and three lines in pencil under any of the
// fixtures' lights (0.46 % and more) do not.
constexpr double kBlankRatio = 0.0035;
constexpr std::uint32_t kPreviewLongEdge = 900;
constexpr int kPreviewQuality = 72;
constexpr int kRollLineQuality = 85;

}  // namespace

double page_ink_share(const GreyView& grey) {
  if (grey.width == 0 || grey.height == 0) return 0;
  const std::uint32_t sw = (grey.width + kSampleStep - 1) / kSampleStep;
  const std::uint32_t sh = (grey.height + kSampleStep - 1) / kSampleStep;
  const std::uint32_t bw = (sw + kBlockSamples - 1) / kBlockSamples;
  const std::uint32_t bh = (sh + kBlockSamples - 1) / kBlockSamples;

  // The samples, side by side, and each block's paper level from its histogram.
  std::vector<std::uint8_t> samples(std::size_t{sw} * sh);
  std::vector<std::uint8_t> paper(std::size_t{bw} * bh);
  std::vector<std::uint16_t> histograms(std::size_t{bw} * 256);
  for (std::uint32_t by = 0; by < bh; ++by) {
    std::fill(histograms.begin(), histograms.end(), 0);
    const std::uint32_t y0 = by * kBlockSamples, y1 = std::min(sh, y0 + kBlockSamples);
    for (std::uint32_t sy = y0; sy < y1; ++sy) {
      const std::uint8_t* row = grey.data + std::size_t{sy} * kSampleStep * grey.stride;
      std::uint8_t* out = samples.data() + std::size_t{sy} * sw;
      for (std::uint32_t sx = 0; sx < sw; ++sx) {
        out[sx] = row[std::size_t{sx} * kSampleStep];
        ++histograms[(sx / kBlockSamples) * 256 + out[sx]];
      }
    }
    for (std::uint32_t bx = 0; bx < bw; ++bx) {
      const std::uint32_t x0 = bx * kBlockSamples, x1 = std::min(sw, x0 + kBlockSamples);
      const auto brightest =
          static_cast<std::uint32_t>(std::ceil((y1 - y0) * (x1 - x0) * kPaperShare));
      const std::uint16_t* h = histograms.data() + std::size_t{bx} * 256;
      std::uint32_t level = 255, seen = h[255];
      while (seen < brightest) seen += h[--level];
      paper[std::size_t{by} * bw + bx] = static_cast<std::uint8_t>(level);
    }
  }
  if (*std::max_element(paper.begin(), paper.end()) < kMinPaperLevel) return 1;

  // A block's background is its paper level, or the median of its 3 x 3 neighbourhood when
  // that is brighter: a block filled with ink is judged against the paper around it, while
  // on a gradient or beside the page's edge the median stays near the block's own level, so
  // that neither shaded paper nor the board is judged against brighter paper further off.
  std::vector<std::uint8_t> ink_below(paper.size());
  for (std::uint32_t by = 0; by < bh; ++by) {
    for (std::uint32_t bx = 0; bx < bw; ++bx) {
      std::uint8_t around[9];
      std::size_t n = 0;
      for (std::uint32_t ny = by ? by - 1 : 0; ny <= std::min(bh - 1, by + 1); ++ny) {
        for (std::uint32_t nx = bx ? bx - 1 : 0; nx <= std::min(bw - 1, bx + 1); ++nx) {
          around[n++] = paper[std::size_t{ny} * bw + nx];
        }
      }
      std::nth_element(around, around + n / 2, around + n);
      const std::uint8_t background = std::max(paper[std::size_t{by} * bw + bx], around[n / 2]);
      ink_below[std::size_t{by} * bw + bx] =
          static_cast<std::uint8_t>(std::ceil(background * kInkRatio));
    }
  }

  std::uint64_t ink = 0;
  for (std::uint32_t sy = 0; sy < sh; ++sy) {
    const std::uint8_t* row = samples.data() + std::size_t{sy} * sw;
    const std::uint8_t* limits = ink_below.data() + std::size_t{sy / kBlockSamples} * bw;
    for (std::uint32_t bx = 0; bx < bw; ++bx) {
      const std::uint32_t x1 = std::min(sw, (bx + 1) * kBlockSamples);
      const std::uint8_t limit = limits[bx];
      std::uint32_t n = 0;
      for (std::uint32_t sx = bx * kBlockSamples; sx < x1; ++sx) n += row[sx] < limit;
      ink += n;
    }
  }
  return static_cast<double>(ink) / (static_cast<double>(sw) * sh);
}

bool is_blank_page(const GreyView& grey) {
  return page_ink_share(grey) < kBlankRatio;
}

Result<std::string> make_preview_data_url(const vips::VImage& image, std::uint32_t long_edge,
                                          int quality) {
  try {
    vips::VImage preview = image;
    const auto w = static_cast<std::uint32_t>(image.width());
    const auto h = static_cast<std::uint32_t>(image.height());
    if (std::max(w, h) > long_edge) {
      preview = scale_bilinear(image, fit_inside(w, h, long_edge, long_edge));
    }
    auto jpeg = encode_rgb_jpeg(preview, std::clamp(quality, 50, 90));
    if (!jpeg) return Error("failed to make preview", jpeg.error().message);
    return "data:image/jpeg;base64," +
           base64_encode(reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size());
  } catch (const vips::VError& e) {
    return Error("failed to make preview", vips_cause(e));
  }
}

namespace {

// The photographed roll line, as the operator sees it beside the read: a JPEG data URL of the
// grey page's `line`, or none when it cannot be made.
OptText roll_line_data_url(const GreyView& grey, const PixelBox& line) {
  if (line.width == 0 || line.height == 0 || line.left + line.width > grey.width ||
      line.top + line.height > grey.height) {
    return std::nullopt;
  }
  auto jpeg = encode_jpeg(grey.data + std::size_t{line.top} * grey.stride + line.left,
                          {line.width, line.height}, grey.stride, 1, kRollLineQuality);
  if (!jpeg) return std::nullopt;
  return "data:image/jpeg;base64," +
         base64_encode(reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size());
}

}  // namespace

void keep_roll_number_read(Page& page, const RollNumberRead& read, const GreyView& grey,
                           const RollMatcher& match) {
  page.detected_roll_number = read.roll_number;
  page.roll_number_uncertain = read.roll_number && read.uncertain;
  page.roll_number_candidates.clear();
  if (match && read.roll_number) {
    RollDecision decision = match(read);
    page.detected_roll_number = std::move(decision.roll_number);
    page.roll_number_uncertain = page.detected_roll_number && decision.uncertain;
    page.roll_number_candidates = std::move(decision.candidates);
  }
  page.roll_line_image.reset();
  if (page.roll_number_uncertain && read.line) {
    page.roll_line_image = roll_line_data_url(grey, *read.line);
  }
}

namespace {

AnalysedPage analyze_decoded_with_notes(const DecodedPage& image,
                                        const PageAnalysisRequest& request) {
  // The preview needs nothing the readers find, so it is made on a second core meanwhile.
  auto preview = std::async(std::launch::async, [&image] {
    return make_preview_data_url(image.colour(), kPreviewLongEdge, kPreviewQuality);
  });
  AnalysedPage analysed;
  Page& page = analysed.page;
  page.source_path = request.source_path.string();
  page.captured_at = request.captured_at;
  const GreyView grey = image.grey();
  page.is_blank = is_blank_page(grey);
  PageMeasures measures = measure_page(grey);
  // Also on a page the blank test passes: a blur past reading can wash the ink out below it.
  if (is_blurred(measures)) page.warnings.emplace_back(kWarningBlurred);
  page.fingerprint = std::move(measures.fingerprint);
  if (auto code = detect_code(grey)) {
    page.detected_barcode = code->text;
    page.detected_barcode_type = code->type;
    analysed.code_box = code->box;
  }
  if (request.detect_roll_number) {
    const RollNumberRead roll = read_roll_number(grey, page.detected_barcode, RollRegion{},
                                                 kRollLineTimeLimit, analysed.code_box);
    keep_roll_number_read(page, roll, grey, request.match_roll);
    analysed.ocr_timed_out = roll.timed_out;
  }
  if (auto url = preview.get()) page.preview_data_url = std::move(*url);
  page.id = new_id();
  page.page_index = 0;
  return analysed;
}

}  // namespace

Page analyze_decoded(const DecodedPage& image, const PageAnalysisRequest& request) {
  return analyze_decoded_with_notes(image, request).page;
}

Result<AnalysedPage> analyze_page_with_notes(const PageAnalysisRequest& request) {
  auto image = DecodedPage::decode_file(request.source_path);
  if (!image) return image.error();
  return analyze_decoded_with_notes(*image, request);
}

Result<AnalysedPage> analyze_page_with_notes(const PageAnalysisRequest& request,
                                             std::string bytes) {
  auto image = DecodedPage::decode_bytes(request.source_path, std::move(bytes));
  if (!image) return image.error();
  return analyze_decoded_with_notes(*image, request);
}

RollNumberRead analyze_page_then_roll_number(
    const PageAnalysisRequest& request, std::string bytes,
    const std::function<void(Result<AnalysedPage>)>& page_ready) {
  auto image = DecodedPage::decode_bytes(request.source_path, std::move(bytes));
  if (!image) {
    page_ready(image.error());
    return {};
  }
  PageAnalysisRequest without_roll = request;
  without_roll.detect_roll_number = false;
  AnalysedPage analysed = analyze_decoded_with_notes(*image, without_roll);
  const OptText barcode = analysed.page.detected_barcode;
  const std::optional<PixelBox> code_box = analysed.code_box;
  page_ready(std::move(analysed));
  return read_roll_number(image->grey(), barcode, RollRegion{}, kRollLineTimeLimit, code_box);
}

Result<std::string> page_preview_data_url(const std::filesystem::path& path) {
  auto image = DecodedPage::decode_file(path);
  if (!image) return image.error();
  return make_preview_data_url(image->colour(), kPreviewLongEdge, kPreviewQuality);
}

Result<Page> analyze_page(const PageAnalysisRequest& request) {
  auto analysed = analyze_page_with_notes(request);
  if (!analysed) return analysed.error();
  return std::move(analysed->page);
}

}  // namespace qv

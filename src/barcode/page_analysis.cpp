#include "barcode/page_analysis.h"

#include <algorithm>
#include <future>

#include "barcode/code_reader.h"
#include "barcode/roll_number.h"
#include "core/base64.h"
#include "core/ids.h"
#include "imaging/page_jpeg.h"
#include "imaging/turbo_jpeg.h"

namespace qv {

namespace {

constexpr std::uint8_t kDarkBelow = 190;
constexpr double kBlankRatio = 0.0035;
constexpr std::uint32_t kSampleStep = 4;
constexpr std::uint32_t kPreviewLongEdge = 900;
constexpr int kPreviewQuality = 72;
constexpr int kRollLineQuality = 85;

}  // namespace

bool is_blank_page(const GreyView& grey) {
  if (grey.width == 0 || grey.height == 0) return true;
  std::uint64_t samples = 0, dark = 0;
  for (std::uint32_t y = 0; y < grey.height; y += kSampleStep) {
    const std::uint8_t* row = grey.data + std::size_t{y} * grey.stride;
    for (std::uint32_t x = 0; x < grey.width; x += kSampleStep) {
      ++samples;
      dark += row[x] < kDarkBelow;
    }
  }
  return static_cast<double>(dark) / static_cast<double>(samples) < kBlankRatio;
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

void keep_roll_number_read(Page& page, const RollNumberRead& read, const GreyView& grey) {
  page.detected_roll_number = read.roll_number;
  page.roll_number_uncertain = read.roll_number && read.uncertain;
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
  if (auto code = detect_code(grey)) {
    page.detected_barcode = code->text;
    page.detected_barcode_type = code->type;
    analysed.code_box = code->box;
  }
  if (request.detect_roll_number) {
    const RollNumberRead roll = read_roll_number(grey, page.detected_barcode, RollRegion{},
                                                 kRollLineTimeLimit, analysed.code_box);
    keep_roll_number_read(page, roll, grey);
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

#include "barcode/roll_number.h"

#include <omp.h>
#include <sys/stat.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "barcode/glyph_shape.h"
#include "barcode/printed_lines.h"
#include "core/text.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMinOcrSide = 32;      // smaller images are not read
constexpr std::uint32_t kWorkingWidth = 1600;  // wider pages are scaled down to this
// How much of a printed line's start the look for a label reads, in heights of the line: a
// label and the number after it, or a short line whole.
constexpr std::uint32_t kLineStartHeights = 12;
// How many printed lines' starts are read at once: a form's label is usually among its first
// lines, and a read's cost grows with the lines in it.
constexpr std::size_t kLinesPerRead = 4;
constexpr std::uint32_t kMinRegionSide = 16;   // smaller regions are not read as a line
constexpr int kPageResolution = 150;           // what the first stage tells the engine
// The `tesseract` program takes a PNG without a resolution (or one below 70 dpi) to be 70 dpi.
constexpr int kLineResolution = 70;
constexpr const char* kLineWhitelist = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-";
// The roll number's line is read again from the full-resolution photograph, cut out with this
// much room around it (in heights of the word): enough for the engine to see the whole line on
// a turned page, too little to take in the lines above and below.
constexpr double kLineMarginX = 0.6;
constexpr double kLineMarginY = 0.4;
constexpr int kWordResolution = 300;
// Room around the roll number's word for splitting it into marks, in heights of the word.
constexpr double kMarkMargin = 0.3;
// Words within this much of the code's box (in its longer side) are its caption: the digits
// printed under a linear code's bars sit within a third of its width of the line it was read
// along.
constexpr double kCodeMarginX = 0.1;
constexpr double kCodeMarginY = 0.4;

// The calling thread's engine, made on first use; null when it cannot be started. Both stages
// use it, each setting everything it depends on before every read. The engine mode is LSTM
// only: the mode the `tesseract` program ends up with by default too, as the installed English
// data carries no model for the older engine.
tesseract::TessBaseAPI* thread_engine() {
  thread_local std::unique_ptr<tesseract::TessBaseAPI> engine;
  thread_local bool unavailable = false;
  if (!engine && !unavailable) {
    limit_ocr_threads();
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
      unavailable = true;
      return nullptr;
    }
    api->SetVariable("debug_file", "/dev/null");  // keeps warnings off the station's output
    engine = std::move(api);
  }
  return engine.get();
}

// What one read is made with.
struct ReadSettings {
  tesseract::PageSegMode mode;
  const char* whitelist;  // "" for every character
  int resolution;
  // The engine's default reads a poorly recognised line a second time, inverted, for light
  // text on dark ground. The first stage does without: handwriting always reads poorly, so
  // every line of it was read twice, for nothing on these pages.
  bool retry_inverted;
  // Also the words with their boxes; the symbols with their confidence; and for each symbol
  // the alternatives the engine weighed (which changes how it decodes: never for the read
  // that must give what the `tesseract` program gives).
  bool words = false;
  bool symbols = false;
  bool alternatives = false;
  // Sauvola's local threshold instead of Otsu's global one, for a second look at text the
  // first binarisation lost to uneven light.
  bool local_threshold = false;
};

// One character, how sure the engine is of it (0 to 100), and the other characters it
// weighed for the same place with their scores.
struct Symbol {
  std::string text;
  float confidence = 0;
  std::vector<std::pair<std::string, float>> alternatives;
};

// One word the engine read, its box in the read image's pixels, the line it is on, and its
// characters when they were asked for.
struct Word {
  std::string text;
  PixelBox box;
  int line = 0;
  std::vector<Symbol> symbols;
};

struct Recognised {
  std::string text;
  std::vector<Word> words;
  std::vector<Symbol> symbols;  // every word's, in order
};

// Stops a read once `deadline` has passed; the engine asks between words.
struct Deadline {
  Clock::time_point at;
  bool passed = false;

  static bool check(void* self, int /*words*/) {
    auto* d = static_cast<Deadline*>(self);
    d->passed = d->passed || Clock::now() >= d->at;
    return d->passed;
  }
};

PixelBox box_at(const tesseract::PageIterator& it, tesseract::PageIteratorLevel level) {
  int left = 0, top = 0, right = 0, bottom = 0;
  if (!it.BoundingBox(level, &left, &top, &right, &bottom)) return {};
  return {static_cast<std::uint32_t>(std::max(0, left)),
          static_cast<std::uint32_t>(std::max(0, top)),
          static_cast<std::uint32_t>(std::max(0, right - left)),
          static_cast<std::uint32_t>(std::max(0, bottom - top))};
}

std::string take_text(char* utf8) {
  std::string out = utf8 ? utf8 : "";
  delete[] utf8;
  return out;
}

// The words, or the symbols, of the engine's last read.
void collect(tesseract::TessBaseAPI& api, const ReadSettings& settings, Recognised& out) {
  const std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return;
  if (settings.words) {
    int line = -1;
    do {
      if (it->Empty(tesseract::RIL_WORD)) continue;
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) ++line;
      out.words.push_back({take_text(it->GetUTF8Text(tesseract::RIL_WORD)),
                           box_at(*it, tesseract::RIL_WORD),
                           std::max(line, 0),
                           {}});
    } while (it->Next(tesseract::RIL_WORD));
  }
  if (settings.symbols) {
    it->Begin();
    std::size_t word = 0;
    bool first = true;
    do {
      if (it->Empty(tesseract::RIL_SYMBOL)) continue;
      if (it->IsAtBeginningOf(tesseract::RIL_WORD) && !first) ++word;
      first = false;
      Symbol symbol{take_text(it->GetUTF8Text(tesseract::RIL_SYMBOL)),
                    it->Confidence(tesseract::RIL_SYMBOL),
                    {}};
      if (settings.alternatives) {
        tesseract::ChoiceIterator choice(*it);
        do {
          const char* text = choice.GetUTF8Text();
          if (text && symbol.text != text) {
            symbol.alternatives.emplace_back(text, choice.Confidence());
          }
        } while (choice.Next());
      }
      if (word < out.words.size()) out.words[word].symbols.push_back(symbol);
      out.symbols.push_back(std::move(symbol));
    } while (it->Next(tesseract::RIL_SYMBOL));
  }
}

// What the engine reads in `view`: none when the engine is missing or fails (or is stopped).
std::optional<Recognised> recognise(const GreyView& view, const ReadSettings& settings,
                                    Deadline* deadline = nullptr) {
  tesseract::TessBaseAPI* api = thread_engine();
  if (!api) return std::nullopt;
  api->SetPageSegMode(settings.mode);
  api->SetVariable("tessedit_char_whitelist", settings.whitelist);
  api->SetVariable("tessedit_do_invert", settings.retry_inverted ? "1" : "0");
  api->SetVariable("lstm_choice_mode", settings.alternatives ? "2" : "0");
  api->SetVariable("thresholding_method", settings.local_threshold ? "2" : "0");
  api->SetImage(view.data, static_cast<int>(view.width), static_cast<int>(view.height), 1,
                static_cast<int>(view.stride));
  api->SetSourceResolution(settings.resolution);
  tesseract::ETEXT_DESC monitor;
  if (deadline) {
    monitor.cancel = &Deadline::check;
    monitor.cancel_this = deadline;
  }
  std::optional<Recognised> read;
  if (api->Recognize(deadline ? &monitor : nullptr) == 0) {
    read.emplace();
    // After a read that found no text, the engine would lay the image out all over again to
    // give its text; that text is empty, so it is not asked for.
    const std::unique_ptr<tesseract::ResultIterator> words(api->GetIterator());
    if (words && !words->Empty(tesseract::RIL_BLOCK)) {
      read->text = take_text(api->GetUTF8Text());
      collect(*api, settings, *read);
    }
  }
  api->Clear();
  if (deadline && deadline->passed) return std::nullopt;
  return read;
}

// First-stage read of `view` (its text and words), or none when the engine finds nothing but
// white space.
std::optional<Recognised> read_page_words(const GreyView& view) {
  ReadSettings settings{tesseract::PSM_AUTO, "", kPageResolution, false};
  settings.words = true;
  auto read = recognise(view, settings);
  if (read && trim_white_space(read->text).empty()) return std::nullopt;
  return read;
}

// Letters, digits and hyphens of `text`, upper case.
std::string roll_chars(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

bool overlaps(const PixelBox& a, const PixelBox& b) {
  return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height &&
         b.top < a.top + a.height;
}

// `box` grown by `dx` and `dy` on each side, kept inside `width` x `height`.
PixelBox grown(const PixelBox& box, double dx, double dy, std::uint32_t width,
               std::uint32_t height) {
  const double left = std::max(0.0, box.left - dx), top = std::max(0.0, box.top - dy);
  const double right = std::min<double>(width, box.left + box.width + dx);
  const double bottom = std::min<double>(height, box.top + box.height + dy);
  if (right <= left || bottom <= top) return {};
  return {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
          static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

PixelBox united(const PixelBox& a, const PixelBox& b) {
  const std::uint32_t left = std::min(a.left, b.left), top = std::min(a.top, b.top);
  return {left, top, std::max(a.left + a.width, b.left + b.width) - left,
          std::max(a.top + a.height, b.top + b.height) - top};
}

GreyView crop(const GreyView& page, const PixelBox& box) {
  return {page.data + std::size_t{box.top} * page.stride + box.left, box.width, box.height,
          page.stride};
}

// The words printed on the code or just beside it (its digits under the bars, a caption
// next to it) are never a roll number: a misread code caption would pass for one.
void drop_code_words(std::vector<Word>& words, const std::optional<PixelBox>& code,
                     std::uint32_t width, std::uint32_t height) {
  if (!code || code->width == 0 || code->height == 0) return;
  // A linear code's box may be no more than the line it was read along: its bars and the
  // digits under them reach a good part of its width above and below.
  const double reach = std::max<double>(code->width, code->height);
  const PixelBox near = grown(*code, kCodeMarginX * reach, kCodeMarginY * reach, width, height);
  std::erase_if(words, [&](const Word& w) { return overlaps(w.box, near); });
}

// The text the parser sees: the words, a line break between lines.
std::string text_of(const std::vector<Word>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += words[i].line != words[i - 1].line ? "\n" : " ";
    text += words[i].text;
  }
  return text;
}

// Where the first stage found its roll number: the word and its whole line, in page pixels.
struct Found {
  std::string roll;
  PixelBox word;
  PixelBox line;
};

// The first word of `words` that holds `roll`, and the union of its line's words.
std::optional<Found> locate(const std::vector<Word>& words, const std::string& roll) {
  for (const Word& w : words) {
    if (roll_chars(w.text).find(roll) == std::string::npos) continue;
    PixelBox line = w.box;
    for (const Word& other : words) {
      if (other.line == w.line) line = united(line, other.box);
    }
    return Found{roll, w.box, line};
  }
  return std::nullopt;
}

// True when `text` is letters, digits and hyphens only.
bool roll_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

// Label words as a printed line may show them, also through a misread letter or two at their
// end: "Roll", "Enrolment", "Enrollment", "Candidate", "Registration", "Reg".
bool label_word(std::string_view word) {
  for (std::string_view stem : {"roll", "enrol", "candid", "regis"}) {
    if (word.starts_with(stem)) return true;
  }
  return word == "reg" || word == "regn";
}

// True when a printed line's text can carry a roll number: it has a label word, or the parser
// finds a roll number in it, or it is one word holding at least three letters, digits and
// hyphens with a digit among them, as a roll number printed on its own line does.
bool roll_line_text(std::string_view text) {
  std::string word;
  for (const char c : std::string(text) + ' ') {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      if (label_word(word)) return true;
      word.clear();
    }
  }
  const auto words = split_white_space(text);
  if (words.size() == 1) {
    const std::string kept = roll_chars(words[0]);
    if (kept.size() >= 3 && std::any_of(kept.begin(), kept.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      return true;
    }
  }
  return parse_roll_number(text, std::nullopt).has_value();
}

// The boxes of `working` one under the other, with the paper's grey (their most common light
// level) between and around them, as on a page: the engine's threshold then still falls
// between paper and ink.
GreyImage stacked(const GreyView& working, const std::vector<PixelBox>& boxes) {
  constexpr std::uint32_t kMargin = 16;
  std::uint32_t width = 0, height = kMargin;
  std::array<std::uint64_t, 256> histogram{};
  for (const PixelBox& box : boxes) {
    width = std::max(width, box.width + 2 * kMargin);
    height += box.height + kMargin;
    const GreyView view = crop(working, box);
    for (std::uint32_t row = 0; row < view.height; ++row) {
      for (std::uint32_t x = 0; x < view.width; ++x) ++histogram[view.at(x, row)];
    }
  }
  const auto paper = static_cast<std::uint8_t>(
      std::max_element(histogram.begin() + 128, histogram.end()) - histogram.begin());
  GreyImage stack{std::vector<std::uint8_t>(std::size_t{width} * height, paper), width, height};
  std::uint32_t y = kMargin;
  for (const PixelBox& box : boxes) {
    const GreyView view = crop(working, box);
    for (std::uint32_t row = 0; row < view.height; ++row) {
      const std::uint8_t* from = view.data + std::size_t{row} * view.stride;
      std::copy(from, from + view.width,
                stack.pixels.begin() + std::size_t{y + row} * width + kMargin);
    }
    y += box.height + kMargin;
  }
  return stack;
}

// Whether `working` can carry a printed roll number: the starts of its printed lines
// (printed_lines.h), where a label stands, and short lines whole, show a label word or a roll
// number. They are read stacked a few at a time, from the top, until one does. A page of
// handwriting has no printed line, and costs a look at its marks and no read.
bool may_carry_roll_number(const GreyView& working) {
  std::vector<PixelBox> starts = find_printed_lines(working);
  for (PixelBox& box : starts) {
    box.width = std::min<std::uint32_t>(box.width, kLineStartHeights * box.height);
  }
  const ReadSettings settings{tesseract::PSM_SINGLE_BLOCK, "", kPageResolution, false};
  for (std::size_t first = 0; first < starts.size(); first += kLinesPerRead) {
    const std::vector<PixelBox> group(
        starts.begin() + first, starts.begin() + std::min(starts.size(), first + kLinesPerRead));
    const auto read = recognise(stacked(working, group).view(), settings);
    if (!read) continue;
    std::size_t start = 0;
    while (start < read->text.size()) {
      const std::size_t end = std::min(read->text.find('\n', start), read->text.size());
      if (roll_line_text(std::string_view(read->text).substr(start, end - start))) return true;
      start = end + 1;
    }
    // A label the engine put on a line of its own, with its number on the next.
    if (roll_line_text(read->text)) return true;
  }
  return false;
}

// First stage, on a copy at most kWorkingWidth wide: the top half, then the whole page; none
// at once, with `printed` false, when the page shows no printed line that can carry a roll
// number (`printed` stays true otherwise).
std::optional<Found> first_stage(const GreyView& page, const OptText& barcode,
                                 const std::optional<PixelBox>& code_box, bool& printed) {
  printed = true;
  if (page.width < kMinOcrSide || page.height < kMinOcrSide) return std::nullopt;
  GreyImage scaled_page;
  GreyView working = page;
  if (page.width > kWorkingWidth) {
    const std::uint64_t box_height =
        std::max<std::uint64_t>(1, std::uint64_t{page.height} * kWorkingWidth / page.width);
    scaled_page = resize_grey(page, fit_inside(page.width, page.height, kWorkingWidth,
                                               static_cast<std::uint32_t>(box_height)));
    working = scaled_page.view();
  }
  printed = may_carry_roll_number(working);
  if (!printed) return std::nullopt;
  const double to_page = double(page.width) / working.width;
  const std::optional<PixelBox> code =
      code_box ? std::optional(scaled(*code_box, 1.0 / to_page, 1.0 / to_page)) : std::nullopt;
  const auto words_of = [&](const GreyView& view) -> std::optional<std::vector<Word>> {
    auto read = read_page_words(view);
    if (!read) return std::nullopt;
    drop_code_words(read->words, code, working.width, working.height);
    if (read->words.empty()) return std::nullopt;
    return std::move(read->words);
  };
  const auto half = static_cast<std::uint32_t>(std::floor(0.5 * working.height));
  const auto top = words_of(working.top(std::max(kMinOcrSide, half)));
  std::vector<Word> words;
  if (top && parse_roll_number(text_of(*top), std::nullopt)) {
    words = *top;
  } else {
    auto full = words_of(working);
    if (top) words = *top;
    if (full) {
      // The full page's lines come after the top's.
      const int shift = words.empty() ? 0 : words.back().line + 1;
      for (Word& w : *full) w.line += shift;
      words.insert(words.end(), full->begin(), full->end());
    }
  }
  if (words.empty()) return std::nullopt;
  auto roll = parse_roll_number(text_of(words), barcode);
  if (!roll) return std::nullopt;
  auto found = locate(words, *roll);
  if (!found) return Found{*roll, {}, {}};
  found->word = scaled(found->word, to_page, to_page);
  found->line = scaled(found->line, to_page, to_page);
  return found;
}

// A read of a look-alike character (kLookAlikeGroups) is doubtful when the engine weighed a
// twin almost as high.
bool look_alike(std::string_view a, std::string_view b) {
  if (a.size() != 1 || b.size() != 1) return false;
  const char x = static_cast<char>(std::toupper(static_cast<unsigned char>(a[0])));
  const char y = static_cast<char>(std::toupper(static_cast<unsigned char>(b[0])));
  for (auto group : kLookAlikeGroups) {
    if (x != y && group.find(x) != std::string_view::npos &&
        group.find(y) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool settled(ShapeVerdict v) {
  return v == ShapeVerdict::agrees || v == ShapeVerdict::corrected;
}

// True when `alternative` is what the shape of `chosen` rules out once settled.
bool twin_of_settled(std::string_view chosen, std::string_view alternative) {
  if (chosen.size() != 1 || alternative.size() != 1) return false;
  const auto upper = [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  };
  const char a = upper(chosen[0]), b = upper(alternative[0]);
  return shape_twins(a, b) || (a == 'I' && b == 'L');
}

// True when a character of the read is doubtful: low confidence, or a look-alike weighed
// close to the chosen character. `shapes` holds what the marks' shapes said of each symbol,
// when they were matched: the twin weighed for a character its shape settled raises no doubt,
// nor an L weighed for a settled I (a bar with even ends has no foot); a character whose mark
// disputes it is doubtful whatever the engine weighed.
bool doubtful(const std::vector<Symbol>& symbols, const std::vector<ShapeVerdict>& shapes = {}) {
  const bool matched = shapes.size() == symbols.size();
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const Symbol& s = symbols[i];
    if (matched && shapes[i] == ShapeVerdict::disputed) return true;
    for (const auto& [text, score] : s.alternatives) {
      if (matched && settled(shapes[i]) && twin_of_settled(s.text, text)) continue;
      if (look_alike(s.text, text) && score >= kWeighedRatio * s.confidence) return true;
      // Unsure which character it is, not only where it starts (a word's first character
      // often scores low with nothing else weighed).
      if (s.confidence < kSureConfidence && score > 0) return true;
    }
  }
  return false;
}

// True when `a` and `b` are the same but for twins at places the shapes settled in `a`.
bool same_but_settled(std::string_view a, std::string_view b,
                      const std::vector<ShapeVerdict>& shapes) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (i >= shapes.size() || !settled(shapes[i]) || !shape_twins(a[i], b[i])) return false;
  }
  return true;
}

struct WordRead {
  std::string text;  // letters, digits and hyphens, upper case
  bool doubtful = true;
  std::vector<ShapeVerdict> shapes;  // one per character of `text`, when its marks matched
  // How much of `text` is the word the roll number was found in; the rest is the word after
  // it, joined to it.
  std::size_t first_part = 0;
  std::vector<RollCharacter> characters;  // one per character of `text`, when they line up
};

// The engine's symbols as the characters of `text`, or none when they do not line up with it.
// The twin the shapes tell a character from (O and 0, I and 1, Z and 2, S and 5), or 0.
char shape_twin_of(char c) {
  for (const auto& [a, b] : {std::pair{'O', '0'}, {'I', '1'}, {'Z', '2'}, {'S', '5'}}) {
    if (c == a) return b;
    if (c == b) return a;
  }
  return 0;
}

// `shapes`, when given, are the verdicts on `text`'s marks: a character its mark disputes has
// its twin as a choice as strong as itself, which is where the read's doubt lies.
std::vector<RollCharacter> characters_of(std::string_view text, const std::vector<Symbol>& symbols,
                                         const std::vector<ShapeVerdict>& shapes = {}) {
  if (symbols.size() != text.size()) return {};
  std::vector<RollCharacter> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    RollCharacter c{text[i], symbols[i].confidence, {}};
    if (i < shapes.size() && shapes[i] == ShapeVerdict::disputed && shape_twin_of(text[i])) {
      c.alternatives.emplace_back(shape_twin_of(text[i]), symbols[i].confidence);
    }
    // A character the shapes settled replaces what the engine chose, which stays a choice.
    const std::string chosen = roll_chars(symbols[i].text);
    if (chosen.size() == 1 && chosen[0] != text[i]) {
      c.alternatives.emplace_back(chosen[0], symbols[i].confidence);
    }
    for (const auto& [alternative, score] : symbols[i].alternatives) {
      const std::string a = roll_chars(alternative);
      if (a.size() == 1 && a[0] != text[i]) c.alternatives.emplace_back(a[0], score);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The roll number's line read again from the full-resolution photograph, and the roll number
// picked out of it by the same rules as the first time. The engine reads a character better
// with its line around it than from a word cut out alone.
std::optional<WordRead> reread_line(const GreyView& page, const Found& found,
                                    const OptText& barcode, bool local_threshold) {
  const double height = found.word.height;
  const PixelBox box =
      grown(found.line, kLineMarginX * height, kLineMarginY * height, page.width, page.height);
  if (box.width < kMinRegionSide || box.height < kMinRegionSide) return std::nullopt;
  ReadSettings settings{tesseract::PSM_SINGLE_LINE, "", kWordResolution, false};
  settings.words = true;
  settings.symbols = true;
  settings.alternatives = true;
  settings.local_threshold = local_threshold;
  const GreyView line = crop(page, box);
  auto read = recognise(line, settings);
  if (!read) return std::nullopt;
  auto roll = parse_roll_number(text_of(read->words), barcode);
  if (!roll) return std::nullopt;
  const auto word = std::find_if(read->words.begin(), read->words.end(), [&](const Word& w) {
    return roll_chars(w.text).find(*roll) != std::string::npos;
  });
  if (word == read->words.end()) return WordRead{*roll, true, {}, roll->size(), {}};
  // The word's marks, with a little room: a neighbour's ink cut by the sides is left out.
  const auto marks_of = [&](const PixelBox& box) {
    return crop(line, grown(box, kMarkMargin * box.height, kMarkMargin * box.height, line.width,
                            line.height));
  };
  // The word's symbols stand for the roll number's characters when it is the whole word.
  const bool whole = roll_chars(word->text) == *roll;
  std::vector<Symbol> symbols = word->symbols;
  PixelBox marked = word->box;
  const std::size_t first_part = roll->size();
  auto next = word + 1;
  const auto follows = [&] {
    return next != read->words.end() && next->line == word->line && roll_token(next->text);
  };
  // The engine splits a roll number in two where two narrow figures of a serif font stand as
  // far apart as words ("RA201 1003010123"): one word when the figures keep their pitch.
  if (whole && follows()) {
    const std::string joined = *roll + roll_chars(next->text);
    const PixelBox both = united(word->box, next->box);
    if (joined.size() <= kLongestRollNumber &&
        one_word_across(marks_of(both), joined, roll->size())) {
      *roll = joined;
      symbols.insert(symbols.end(), next->symbols.begin(), next->symbols.end());
      marked = both;
      ++next;
    }
  }
  // Letters or digits right after it may be more of it, split off where two characters stand
  // apart as words do.
  const bool more = follows();
  ShapeCheck shapes = check_look_alikes(marks_of(marked), *roll);
  if (!shapes.matched || !whole) {
    std::vector<RollCharacter> characters =
        whole ? characters_of(*roll, symbols) : std::vector<RollCharacter>{};
    return WordRead{
        std::move(*roll), more || doubtful(symbols), {}, first_part, std::move(characters)};
  }
  if (shapes.dropped && *shapes.dropped < symbols.size()) {
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(*shapes.dropped));
  }
  const bool doubt = more || doubtful(symbols, shapes.verdicts);
  const std::size_t first = first_part - (shapes.dropped && *shapes.dropped < first_part);
  std::vector<RollCharacter> characters = characters_of(shapes.text, symbols, shapes.verdicts);
  return WordRead{std::move(shapes.text), doubt, std::move(shapes.verdicts), first,
                  std::move(characters)};
}

// Whatever the reads agreed on, a read of another shape than a roll number's is a guess.
RollNumberRead with_shape_doubt(RollNumberRead read) {
  if (read.roll_number && !shaped_like_roll_number(*read.roll_number)) read.uncertain = true;
  return read;
}

}  // namespace

void limit_ocr_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The OpenMP runtime read its environment when it was loaded, so the engine is limited
    // here instead: with no active parallel levels, every parallel region runs on the calling
    // thread alone.
    omp_set_max_active_levels(0);
  });
}

std::optional<std::string> system_ocr_roll_number(const GreyView& page, const OptText& barcode) {
  try {
    bool printed = false;
    if (auto found = first_stage(page, barcode, std::nullopt, printed)) return std::move(found->roll);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

GreyView roll_region_view(const GreyView& page, const RollRegion& region) {
  const double left = std::clamp(region.left, 0.0, 0.95);
  const double top = std::clamp(region.top, 0.0, 0.95);
  const double width = std::clamp(region.width, 0.05, 1.0);
  const double height = std::clamp(region.height, 0.05, 1.0);
  const double w = page.width, h = page.height;
  const auto x = static_cast<std::uint32_t>(std::floor(left * w));
  const auto y = static_cast<std::uint32_t>(std::floor(top * h));
  const auto cw = static_cast<std::uint32_t>(std::floor(std::min(width * w, w - x)));
  const auto ch = static_cast<std::uint32_t>(std::floor(std::min(height * h, h - y)));
  if (cw < kMinRegionSide || ch < kMinRegionSide) return {};
  return {page.data + std::size_t{y} * page.stride + x, cw, ch, page.stride};
}

LineText read_roll_line(const GreyView& line, Clock::duration limit) {
  Deadline deadline{Clock::now() + limit};
  ReadSettings settings{tesseract::PSM_SINGLE_LINE, kLineWhitelist, kLineResolution, true};
  settings.symbols = true;
  auto read = recognise(line, settings, &deadline);
  if (!read) return {std::nullopt, deadline.passed};
  return {std::move(read->text), false, doubtful(read->symbols)};
}

bool tesseract_program_on_path() {
  const char* path = std::getenv("PATH");
  // What the C library searches when the variable is not set.
  const std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string file(dirs.substr(start, end - start));
    if (file.empty()) file = ".";  // an empty entry is the current folder
    file += "/tesseract";
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

RollNumberRead tesseract_roll_number(const GreyView& page, const RollRegion& region,
                                     Clock::duration limit) {
  const GreyView line = roll_region_view(page, region);
  if (!line.data || !tesseract_program_on_path()) return {};
  LineText read = read_roll_line(line, limit);
  RollNumberRead out;
  if (read.timed_out) {
    out.timed_out = true;
    return out;
  }
  if (!read.text) return {};
  std::string roll;
  for (char c : *read.text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') roll += c;
  }
  if (roll.size() < 3) return {};
  out.roll_number = std::move(roll);
  out.uncertain = read.doubtful;
  return out;
}

RollNumberRead read_roll_number(const GreyView& page, const OptText& barcode,
                                const RollRegion& region, Clock::duration limit,
                                const std::optional<PixelBox>& code_box) {
  std::optional<Found> found;
  bool printed = true;  // when the first stage fails, the roll region is still read
  try {
    found = first_stage(page, barcode, code_box, printed);
  } catch (const std::exception&) {
  }
  // A page without a printed line that can carry a roll number has none to read.
  if (!found && !printed) return {};
  if (!found) return with_shape_doubt(tesseract_roll_number(page, region, limit));
  RollNumberRead out;
  out.roll_number = found->roll;
  out.uncertain = true;  // until the full-resolution read agrees
  if (found->word.width > 0) {
    out.line = grown(found->line, 0.5 * found->word.height, 0.5 * found->word.height, page.width,
                     page.height);
    try {
      // Otsu's threshold first; Sauvola's local one when that gives nothing (the engine finds
      // the text on the thresholded image; it reads the characters on the grey one).
      auto again = reread_line(page, *found, barcode, false);
      if (!again) again = reread_line(page, *found, barcode, true);
      const std::string key = roll_chars(barcode.value_or(""));
      // Certain only when both reads agree and nothing in the second is doubtful. Reads that
      // differ only in twins the second's shapes settled (O and 0, I and 1, Z and 2, S and 5)
      // agree.
      // Either way the second read's text stands: it saw the photograph at full resolution.
      if (again && again->text != key) {
        // A roll number joined from two words agrees too when its first word does: the first
        // read may have found that word alone.
        const auto agrees = [&](std::string_view text) {
          return same_but_settled(text, found->roll, again->shapes);
        };
        const std::string_view first_word =
            std::string_view(again->text).substr(0, again->first_part);
        out.uncertain = again->doubtful || !(agrees(again->text) || agrees(first_word));
        out.roll_number = again->text;
        out.characters = std::move(again->characters);
      }
    } catch (const std::exception&) {
    }
  }
  return with_shape_doubt(std::move(out));
}

}  // namespace qv

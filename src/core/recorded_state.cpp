/*
 * Turns the booklet assembly state and a closed booklet into JSON text and back. Each *_value
 * function has an *_of partner that must use the same keys and encodings, so a new field has to be
 * added to both. Writers build the tree from nested records, and text_value picks the form of each
 * string handed to it. Readers throw on a missing required key or a wrong type, and parsed() turns
 * the exception into an Error, so a caller gets a whole record or none. Keys that older records
 * lack are read with a default.
 */
#include "core/recorded_state.h"

#include <nlohmann/json.hpp>

#include "core/records_json.h"

namespace qv {

namespace {

using J = nlohmann::json;

// Lower case only, because hex_digit accepts no upper-case digits.
constexpr char kHexDigits[] = "0123456789abcdef";

// Valid UTF-8 becomes a JSON string, other text an object with two hex digits per byte, so the
// JSON type alone tells text_of which form it has. The bytes 41 FF, for example, give {"hex":
// "41ff"}.
J text_value(const std::string& text) {
  if (is_valid_utf8(text)) return text;
  std::string hex;
  hex.reserve(text.size() * 2);
  // As a signed char, a byte from 0x80 up would be negative and c >> 4 would index before the
  // table.
  for (unsigned char c : text) {
    hex += kHexDigits[c >> 4];
    hex += kHexDigits[c & 0x0f];
  }
  return J{{"hex", hex}};
}

// Absent text becomes null, which text_value never yields, so an empty string stays distinct from
// none.
J opt_value(const OptText& text) {
  return text ? text_value(*text) : J(nullptr);
}

// Throws on anything but 0-9 and a-f; parsed() reports that as damaged state.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  throw std::invalid_argument("bad hexadecimal text");
}

std::string text_of(const J& value) {
  if (value.is_string()) return value.get<std::string>();
  const std::string hex = value.at("hex").get<std::string>();
  // The loop below takes digits in pairs, so an odd length would leave the last one without a
  // partner.
  if (hex.size() % 2 != 0) throw std::invalid_argument("bad hexadecimal text");
  std::string text;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // The first digit is the high half of the byte: "e9" gives 14 * 16 + 9 = 233.
    text += static_cast<char>(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1]));
  }
  return text;
}

OptText opt_of(const J& value) {
  if (value.is_null()) return std::nullopt;
  return text_of(value);
}

J candidates_value(const std::vector<Candidate>& candidates) {
  // Starting from an array makes an empty list come out as [] and not as null.
  J out = J::array();
  for (const Candidate& c : candidates)
    out.push_back({{"rollNumber", c.roll_number}, {"name", c.name}});
  return out;
}

// Files recorded before candidate lists existed have none.
std::vector<Candidate> candidates_of(const J& j, const char* key) {
  std::vector<Candidate> out;
  if (auto list = j.find(key); list != j.end()) {
    for (const J& c : *list) {
      out.push_back({c.at("rollNumber").get<std::string>(), c.at("name").get<std::string>()});
    }
  }
  return out;
}

// The preview, the roll line image and the fingerprint are not written, so a page read back has
// them empty.
J page_value(const Page& p) {
  return J{{"id", p.id},
           {"pageIndex", p.page_index},
           {"sourcePath", text_value(p.source_path)},
           {"detectedBarcode", opt_value(p.detected_barcode)},
           {"detectedBarcodeType", opt_value(p.detected_barcode_type)},
           {"detectedRollNumber", opt_value(p.detected_roll_number)},
           {"rollNumberUncertain", p.roll_number_uncertain},
           {"isBlank", p.is_blank},
           {"capturedAt", p.captured_at},
           {"sha256", p.content_sha256},
           {"warnings", p.warnings},
           {"rollNumberCandidates", candidates_value(p.roll_number_candidates)}};
}

// at() throws when its key is missing; only the fields with a fallback below may be absent from
// the text.
Page page_of(const J& j) {
  Page p;
  p.id = j.at("id").get<std::string>();
  p.page_index = j.at("pageIndex").get<std::uint32_t>();
  p.source_path = text_of(j.at("sourcePath"));
  p.detected_barcode = opt_of(j.at("detectedBarcode"));
  p.detected_barcode_type = opt_of(j.at("detectedBarcodeType"));
  p.detected_roll_number = opt_of(j.at("detectedRollNumber"));
  // Files recorded before the field existed have no doubtful reads.
  p.roll_number_uncertain = j.value("rollNumberUncertain", false);
  p.is_blank = j.at("isBlank").get<bool>();
  p.captured_at = j.at("capturedAt").get<std::string>();
  p.content_sha256 = j.at("sha256").get<std::string>();
  // Files recorded before the field existed have no warnings.
  if (auto w = j.find("warnings"); w != j.end()) p.warnings = w->get<std::vector<std::string>>();
  p.roll_number_candidates = candidates_of(j, "rollNumberCandidates");
  return p;
}

J booklet_value(const ActiveBooklet& b) {
  J pages = J::array();
  for (const Page& p : b.pages) pages.push_back(page_value(p));
  return J{{"id", b.id},
           {"identifier", text_value(b.identifier)},
           {"idType", b.id_type},
           {"rollNumber", text_value(b.roll_number)},
           {"barcodeData", text_value(b.barcode_data)},
           {"mainPages", b.main_pages},
           {"supplementaryCount", b.supplementary_count},
           {"supplementaryPages", b.supplementary_pages},
           {"pages", std::move(pages)},
           {"quarantineReason", opt_value(b.quarantine_reason)},
           {"createdAt", b.created_at}};
}

ActiveBooklet booklet_of(const J& j) {
  ActiveBooklet b;
  b.id = j.at("id").get<std::string>();
  b.identifier = text_of(j.at("identifier"));
  b.id_type = j.at("idType").get<std::string>();
  b.roll_number = text_of(j.at("rollNumber"));
  b.barcode_data = text_of(j.at("barcodeData"));
  b.main_pages = j.at("mainPages").get<std::uint32_t>();
  b.supplementary_count = j.at("supplementaryCount").get<std::uint32_t>();
  b.supplementary_pages = j.at("supplementaryPages").get<std::uint32_t>();
  // Pages come back in array order, and each keeps its recorded page_index instead of being
  // renumbered.
  for (const J& p : j.at("pages")) b.pages.push_back(page_of(p));
  b.quarantine_reason = opt_of(j.at("quarantineReason"));
  b.created_at = j.at("createdAt").get<std::string>();
  return b;
}

J alert_value(const DriftAlert& a) {
  return J{{"kind", a.kind},
           {"message", text_value(a.message)},
           {"expectedPages", a.expected_pages},
           {"actualPages", a.actual_pages},
           {"incomingBarcode", opt_value(a.incoming_barcode)},
           {"incomingPagePath", opt_value(a.incoming_page_path)},
           {"rollLineImage", opt_value(a.roll_line_image)},
           {"rollNumberCandidates", candidates_value(a.roll_number_candidates)}};
}

DriftAlert alert_of(const J& j) {
  DriftAlert a;
  a.kind = j.at("kind").get<std::string>();
  a.message = text_of(j.at("message"));
  a.expected_pages = j.at("expectedPages").get<std::uint32_t>();
  a.actual_pages = j.at("actualPages").get<std::uint32_t>();
  a.incoming_barcode = opt_of(j.at("incomingBarcode"));
  a.incoming_page_path = opt_of(j.at("incomingPagePath"));
  // An alert recorded without this key still loads, with no image; a key holding null gives the
  // same result.
  if (j.contains("rollLineImage")) a.roll_line_image = opt_of(j.at("rollLineImage"));
  a.roll_number_candidates = candidates_of(j, "rollNumberCandidates");
  return a;
}

// Writes null for an absent record, and otherwise whatever to_value makes of it.
template <class T, class F>
J optional_value(const std::optional<T>& value, F to_value) {
  return value ? to_value(*value) : J(nullptr);
}

// Only an explicit null means absent: callers fetch `j` with at(), so a missing key is an error
// and not an empty optional.
template <class F>
auto optional_of(const J& j, F from_value) -> std::optional<decltype(from_value(j))> {
  if (j.is_null()) return std::nullopt;
  return from_value(j);
}

// Runs `read` on the parsed text and is the one place where exceptions become an Error. Malformed
// JSON, missing keys, wrong types and bad hex all end here. J() appears only inside decltype, to
// name the result type, and is never evaluated.
template <class F>
auto parsed(std::string_view text, F read) -> Result<decltype(read(J()))> {
  try {
    return read(J::parse(text));
  } catch (const std::exception& e) {
    return Error("recorded state is damaged", e.what());
  }
}

}  // namespace

std::string splitter_state_text(const SplitterState& s) {
  J waiting = J::array();
  for (const Page& p : s.waiting_pages) waiting.push_back(page_value(p));
  const J j{{"scanMode", s.scan_mode},
            {"namingMode", s.naming_mode},
            {"sequencePrefix", text_value(s.sequence_prefix)},
            {"sequenceNext", s.sequence_next},
            {"mainPages", s.main_pages},
            {"supplementaryPages", s.supplementary_pages},
            {"manualRollNumber", opt_value(s.manual_roll_number)},
            {"openBooklet", optional_value(s.open_booklet, booklet_value)},
            {"heldPage", optional_value(s.held_page, page_value)},
            {"driftAlert", optional_value(s.drift_alert, alert_value)},
            {"bookletCounter", s.booklet_counter},
            {"waitingPages", std::move(waiting)}};
  // dump() throws on a string that is not valid UTF-8, so any member that can hold raw bytes must
  // go through text_value first.
  return j.dump();
}

Result<SplitterState> splitter_state_from_text(std::string_view text) {
  return parsed(text, [](const J& j) {
    SplitterState s;
    s.scan_mode = j.at("scanMode").get<std::string>();
    s.naming_mode = j.at("namingMode").get<std::string>();
    s.sequence_prefix = text_of(j.at("sequencePrefix"));
    s.sequence_next = j.at("sequenceNext").get<std::uint32_t>();
    s.main_pages = j.at("mainPages").get<std::uint32_t>();
    s.supplementary_pages = j.at("supplementaryPages").get<std::uint32_t>();
    s.manual_roll_number = opt_of(j.at("manualRollNumber"));
    s.open_booklet = optional_of(j.at("openBooklet"), booklet_of);
    s.held_page = optional_of(j.at("heldPage"), page_of);
    s.drift_alert = optional_of(j.at("driftAlert"), alert_of);
    s.booklet_counter = j.at("bookletCounter").get<std::uint32_t>();
    // Records written before pages could wait behind a held cover have none.
    if (j.contains("waitingPages")) {
      for (const J& p : j.at("waitingPages")) s.waiting_pages.push_back(page_of(p));
    }
    return s;
  });
}

// The outer quarantine reason is stored beside the booklet's own and neither is derived from the
// other, so both come back as they were.
std::string closed_booklet_text(const ClosedBooklet& booklet) {
  const J j{{"booklet", booklet_value(booklet.booklet)},
            {"quarantineReason", opt_value(booklet.quarantine_reason)}};
  return j.dump();
}

Result<ClosedBooklet> closed_booklet_from_text(std::string_view text) {
  return parsed(text, [](const J& j) {
    return ClosedBooklet{booklet_of(j.at("booklet")), opt_of(j.at("quarantineReason"))};
  });
}

// An open booklet of 5 pages, a held cover and 2 pages behind it give 5 + 1 + 2 = 8; an empty
// state gives 0.
std::uint32_t pages_waiting(const SplitterState& state) {
  const std::size_t pages = (state.open_booklet ? state.open_booklet->pages.size() : 0) +
                            (state.held_page ? 1 : 0) + state.waiting_pages.size();
  // Caps the sum before narrowing, so a huge count would show as the maximum and not wrap to a
  // small number.
  return static_cast<std::uint32_t>(std::min<std::size_t>(pages, UINT32_MAX));
}

}  // namespace qv

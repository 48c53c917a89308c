#include "roster/csv_rows.h"

#include <csv.h>

#include <algorithm>

#include "core/text.h"

namespace qv::roster {

namespace {

// How many line ends `text` holds; `after_cr` carries a CR that ended the text before, so
// that the LF of a CRLF split between two pieces counts once.
std::size_t line_ends(std::string_view text, bool& after_cr) {
  std::size_t n = 0;
  for (char c : text) {
    if (c == '\r') {
      ++n;
      after_cr = true;
    } else {
      if (c == '\n' && !after_cr) ++n;
      after_cr = false;
    }
  }
  return n;
}

struct Parse {
  std::vector<CsvRow> rows;
  std::vector<std::string> fields;
  std::size_t line = 1;      // the line the parser has reached
  std::size_t row_line = 0;  // the line the open row started on
  bool after_cr = false;
};

void on_field(void* data, std::size_t size, void* context) {
  auto& p = *static_cast<Parse*>(context);
  if (p.fields.empty()) p.row_line = p.line;
  const std::string_view field =
      size == 0 ? std::string_view{} : std::string_view(static_cast<const char*>(data), size);
  p.line += line_ends(field, p.after_cr);
  p.after_cr = false;
  p.fields.emplace_back(field);
}

// Called at every line end outside a field (CSV_REPALL_NL), and with -1 at the end of text.
void on_row_end(int c, void* context) {
  auto& p = *static_cast<Parse*>(context);
  if (c == '\r') {
    ++p.line;
    p.after_cr = true;
  } else if (c == '\n') {
    if (!p.after_cr) ++p.line;
    p.after_cr = false;
  }
  const bool blank = std::all_of(p.fields.begin(), p.fields.end(),
                                 [](const std::string& f) { return trim_white_space(f).empty(); });
  if (!blank) p.rows.push_back({p.row_line, std::move(p.fields)});
  p.fields.clear();
}

// A parser that frees its buffer however the parse ends.
class Parser {
 public:
  Parser() { ok_ = csv_init(&p_, CSV_STRICT | CSV_STRICT_FINI | CSV_REPALL_NL) == 0; }
  ~Parser() {
    if (ok_) csv_free(&p_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  csv_parser* get() { return &p_; }

 private:
  csv_parser p_{};
  bool ok_ = false;
};

Error parse_error(csv_parser* p, std::size_t line) {
  if (csv_error(p) == CSV_EPARSE) {
    return Error("line " + std::to_string(line) + ": a double quote is misplaced or never closed");
  }
  return Error("line " + std::to_string(line) + ": the CSV reader failed",
               csv_strerror(csv_error(p)));
}

}  // namespace

Result<std::vector<CsvRow>> csv_rows(std::string_view text, char separator, std::size_t most_rows) {
  Parser parser;
  if (!parser.ok()) return Error("the CSV reader could not start", "out of memory");
  csv_set_delim(parser.get(), static_cast<unsigned char>(separator));
  Parse parse;
  // A line at a time, so that a search for the first rows stops where they end and never
  // sees what comes after them.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t lf = text.find('\n', at);
    const std::string_view chunk =
        text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf + 1 - at);
    const std::size_t done =
        csv_parse(parser.get(), chunk.data(), chunk.size(), on_field, on_row_end, &parse);
    if (done != chunk.size()) return parse_error(parser.get(), line_at(text, at + done));
    if (parse.rows.size() >= most_rows) return std::move(parse.rows);
    at += chunk.size();
  }
  // The line a field left open started on: every line end before it has been counted.
  const std::size_t open_line = parse.line;
  if (csv_fini(parser.get(), on_field, on_row_end, &parse) != 0) {
    return parse_error(parser.get(), open_line);
  }
  return std::move(parse.rows);
}

std::size_t line_at(std::string_view text, std::size_t offset) {
  bool after_cr = false;
  return 1 + line_ends(text.substr(0, offset), after_cr);
}

}  // namespace qv::roster

// Small text helpers shared by the readers and the naming rules. White space means ASCII
// white space and the Unicode White_Space characters, in UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// `text` without leading and trailing white space.
std::string trim_white_space(std::string_view text);

// The non-empty pieces of `text` between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// `text` with every double quote doubled, for a double-quoted CSV field.
std::string csv_quote_escape(std::string_view text);

}  // namespace qv

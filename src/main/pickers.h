// Native folder and file pickers, as the window offers them to the pick_folder and pick_file
// commands. Without a window there are none and both commands answer null.
#pragma once

#include <optional>
#include <string>

namespace qv {

class Pickers {
 public:
  virtual ~Pickers() = default;
  // The chosen folder's path, or nullopt when the operator cancels. Blocks the calling thread
  // (never the window's own thread) until the dialog closes.
  virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
  // The chosen file's path, or nullopt. `extension` (for example "qvkey", no dot) filters the
  // files shown; empty shows every file.
  virtual std::optional<std::string> pick_file(const std::string& title,
                                               const std::string& extension) = 0;
};

}  // namespace qv

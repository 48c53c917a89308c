// Native folder and file pickers, as the window offers them to the pick_folder and pick_file
// commands, and the desktop's own viewer for a file. Without a window there are none: both
// pickers answer null and nothing is shown.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"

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
  // Opens the file at `path` in the application the desktop chooses for it. Returns once it is
  // launched; fails with the desktop's reason.
  virtual Result<void> show_file(const std::string& path) = 0;
};

}  // namespace qv

// The naming side of the Splitter: provisional identity when a booklet opens, the final one
// when it closes, and the operator's renaming commands.

#include <limits>

#include "core/text.h"
#include "splitter/naming.h"
#include "splitter/splitter.h"

namespace qv {

namespace {

// Goes by the prefix alone, whatever number follows it.
bool is_placeholder(const std::string& identifier) {
  return identifier.starts_with(kPlaceholderPrefix);
}

}  // namespace

// Gives the name shown while the booklet is open. It changes no Splitter state: a sequence number
// is only previewed here and is used up at close.
void Splitter::provisional_identity(ActiveBooklet& booklet) const {
  const std::string placeholder = placeholder_identifier(booklet_counter_);
  if (naming_mode_ == "manual_roll") {
    booklet.identifier = manual_roll_number_.value_or(placeholder);
    booklet.id_type = "manual";
  } else if (naming_mode_ == "roll_number") {
    booklet.identifier = booklet.roll_number.empty() ? placeholder : booklet.roll_number;
    booklet.id_type = "roll";
  } else if (naming_mode_ == "auto_sequence") {
    booklet.identifier = sequence_identifier(sequence_prefix_, sequence_next_);
    booklet.id_type = "sequence";
  } else {
    booklet.identifier = booklet.barcode_data.empty() ? placeholder : booklet.barcode_data;
    booklet.id_type = "barcode";
  }
}

void Splitter::finalize_identity(ActiveBooklet& booklet) {
  // Names the booklet from `source`, or gives it a placeholder and `reason` when empty.
  auto name_from = [&](const std::string& source, const char* id_type, std::string_view reason) {
    booklet.id_type = id_type;
    if (source.empty()) {
      // A placeholder given at opening is kept. Any other text is replaced: in "auto_barcode"
      // naming, a name set with type "roll" goes to roll_number, so with an empty barcode the
      // booklet still closes under a placeholder.
      if (!is_placeholder(booklet.identifier)) {
        booklet.identifier = placeholder_identifier(booklet_counter_);
      }
      booklet.quarantine_reason = std::string(reason);
    } else {
      booklet.identifier = source;
      booklet.quarantine_reason.reset();
    }
  };

  if (naming_mode_ == "manual_roll") {
    const std::string typed = trim_white_space(manual_roll_number_.value_or(""));
    // A typed name serves one booklet; without this the next one would open under the same name.
    manual_roll_number_.reset();
    name_from(typed, "manual", kNoTypedName);
  } else if (naming_mode_ == "roll_number") {
    name_from(trim_white_space(booklet.roll_number), "roll", kNoRollNumber);
  } else if (naming_mode_ == "auto_sequence") {
    const std::uint32_t n = sequence_next_;
    // With 7 next, this booklet takes 7 and the next gets 8. At the maximum the number stays put
    // instead of wrapping to 0.
    if (sequence_next_ < std::numeric_limits<std::uint32_t>::max()) ++sequence_next_;
    booklet.identifier = sequence_identifier(sequence_prefix_, n);
    booklet.id_type = "sequence";
    booklet.quarantine_reason.reset();
  } else {
    name_from(trim_white_space(booklet.barcode_data), "barcode", kNoBarcode);
  }
}

void Splitter::set_active_roll_number(std::string_view roll) {
  std::string typed = trim_white_space(roll);
  if (typed.empty()) {
    manual_roll_number_.reset();
  } else {
    manual_roll_number_ = std::move(typed);
  }
  // The name is stored even with no booklet open, so one typed early is picked up by
  // provisional_identity when the next booklet opens.
  if (naming_mode_ != "manual_roll" || !open_booklet_) return;
  ActiveBooklet& booklet = *open_booklet_;
  booklet.id_type = "manual";
  if (manual_roll_number_) {
    booklet.identifier = *manual_roll_number_;
    booklet.quarantine_reason.reset();
  } else {
    // The counter moves only when a booklet opens, so this is still the open booklet's own number.
    booklet.identifier = placeholder_identifier(booklet_counter_);
  }
}

void Splitter::update_active_identifier(std::string_view identifier, std::string_view id_type) {
  if (id_type == "manual") {
    set_active_roll_number(identifier);
    return;
  }
  if (!open_booklet_) return;
  ActiveBooklet& booklet = *open_booklet_;
  booklet.identifier = std::string(identifier);
  booklet.id_type = std::string(id_type);
  // The value is also written to the field finalize_identity reads, since the identifier alone
  // would be overwritten at close. Blank text counts as empty there, after trimming.
  if (id_type == "qr" || id_type == "barcode") {
    booklet.barcode_data = std::string(identifier);
  } else {
    booklet.roll_number = std::string(identifier);
  }
}

}  // namespace qv

// The records that cross the command interface and the store.
//
// Plain values with no behaviour: members are snake_case, their JSON keys (records_json.h)
// camelCase. Counts are unsigned; an absent optional value is std::nullopt. Defaults match
// the column defaults of the database, so a default-constructed record reads like a fresh row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

using OptText = std::optional<std::string>;

// One started batch: a `batches` row.
struct Batch {
  std::string id;
  std::string name;
  std::string watch_dir;
  std::string output_dir;
  std::string question_paper_id;
  std::string scanning_center_id;
  std::string scan_mode = "with_count";
  std::string naming_mode = "auto_barcode";
  std::string sequence_prefix = "BOOKLET-";
  std::uint32_t sequence_next = 1;
  std::uint32_t main_pages = 0;
  std::uint32_t supplementary_pages = 0;
  std::uint32_t jpeg_dpi = 180;
  std::uint8_t jpeg_quality = 78;
  std::string output_format = "pdf";
  OptText encryption_key_id;
  std::string status = "active";
  std::string created_at;

  bool operator==(const Batch&) const = default;
};

// One finished booklet: a `booklets` row.
struct Booklet {
  std::string id;
  std::string batch_id;
  std::string identifier;
  std::string id_type = "manual";
  std::string roll_number;
  std::string barcode_data;
  std::uint32_t main_pages = 0;
  std::uint32_t supplementary_count = 0;
  std::uint32_t supplementary_pages = 4;
  std::uint32_t expected_pages = 0;
  std::uint32_t actual_pages = 0;
  std::string output_format = "pdf";
  OptText encryption_key_id;
  std::string status = "scanning";
  OptText quarantine_reason;
  OptText pdf_path;
  OptText sha256;
  std::optional<std::uint64_t> file_size_bytes;
  OptText remote_sheet_id;
  std::uint32_t sync_attempts = 0;
  OptText last_sync_error;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Booklet&) const = default;
};

// A page taken in during the current batch, held in memory. Carries more than its `pages`
// row: the roll number and the preview are never stored.
// One candidate of a batch's list of expected candidates (the hall's nominal roll): the roll
// number, upper case, and the name, empty when the list gives none.
struct Candidate {
  std::string roll_number;
  std::string name;

  bool operator==(const Candidate&) const = default;
};

struct Page {
  std::string id;
  std::uint32_t page_index = 0;  // 1-based position in its booklet; 0 until placed
  std::string source_path;       // file in the watched folder; raw bytes from the file system
  OptText detected_barcode;
  OptText detected_barcode_type;
  OptText detected_roll_number;
  // The roll number was read with doubt (a look-alike character, low confidence, or two reads
  // that disagree): in roll-number naming the operator confirms it before it names a booklet.
  bool roll_number_uncertain = false;
  bool is_blank = false;
  OptText preview_data_url;
  // The photographed line the roll number was read from, enlarged, as a JPEG data URL; only for
  // an uncertain read, only in memory (not in the page's JSON), for the operator to compare.
  OptText roll_line_image;
  std::string captured_at;
  // SHA-256 of the file's bytes when the page was taken; tells at a restart whether the file
  // is still the page. Not sent to the operator page.
  std::string content_sha256;
  // What the operator should look at again, in words: "same_as_previous" (nearly the same
  // photograph as the page before it in its booklet), "blurred" (too blurred to read). Nothing
  // is held back for them.
  std::vector<std::string> warnings;
  // A small grey digest of the photograph that a later page is compared with, to tell a
  // second shot of it; only in memory (not in the page's JSON, nor recorded).
  std::vector<std::int16_t> fingerprint;
  // The batch's candidates closest to the roll number read, best first (up to three); empty
  // when the batch has no candidate list or nothing was read.
  std::vector<Candidate> roll_number_candidates;

  bool operator==(const Page&) const = default;
};

// The booklet being assembled.
struct ActiveBooklet {
  std::string id;
  std::string identifier;
  std::string id_type;
  std::string roll_number;
  std::string barcode_data;
  std::uint32_t main_pages = 0;
  std::uint32_t supplementary_count = 0;
  std::uint32_t supplementary_pages = 0;
  std::vector<Page> pages;
  OptText quarantine_reason;
  std::string created_at;

  bool operator==(const ActiveBooklet&) const = default;
};

// A cover page held back for the operator: one that turned up before the open booklet was full
// ("early_cover"), or one whose roll number, read with doubt, would name the booklet it opens
// ("uncertain_roll_number").
struct DriftAlert {
  std::string kind = "early_cover";
  std::string message;
  std::uint32_t expected_pages = 0;
  std::uint32_t actual_pages = 0;
  OptText incoming_barcode;
  OptText incoming_page_path;  // raw bytes from the file system
  OptText roll_line_image;     // the held page's roll_line_image, for "uncertain_roll_number"
  std::vector<Candidate> roll_number_candidates;  // the held page's, likewise

  bool operator==(const DriftAlert&) const = default;
};

// Everything the booklet assembly (the Splitter) holds, as plain values: what is recorded so
// that the open booklet survives a restart.
struct SplitterState {
  std::string scan_mode;
  std::string naming_mode;
  std::string sequence_prefix;
  std::uint32_t sequence_next = 1;
  std::uint32_t main_pages = 1;
  std::uint32_t supplementary_pages = 1;
  OptText manual_roll_number;
  std::optional<ActiveBooklet> open_booklet;
  std::optional<Page> held_page;
  std::optional<DriftAlert> drift_alert;
  std::uint32_t booklet_counter = 0;
  // Pages that arrived while the held cover waits for its roll number to be confirmed, in
  // order; they follow it into its booklet.
  std::vector<Page> waiting_pages;

  bool operator==(const SplitterState&) const = default;
};

// A booklet that has left assembly with its final identity, and why it is quarantined, if it
// is; what a commit takes.
struct ClosedBooklet {
  ActiveBooklet booklet;
  OptText quarantine_reason;

  bool operator==(const ClosedBooklet&) const = default;
};

// The whole live state as the operator page sees it.
// A finished booklet whose file could not be written. Its pages stay in memory until a
// later attempt writes it.
struct UnsavedBooklet {
  std::string id;
  std::string batch_id;
  std::string identifier;
  std::string id_type;
  std::uint32_t page_count = 0;
  std::string reason;     // why the last attempt failed, in the operator's words
  std::string failed_at;  // RFC 3339, of the last attempt

  bool operator==(const UnsavedBooklet&) const = default;
};

// How a batch's candidates stand: how many are expected, how many have a booklet, how many
// have none yet, how many have two or more, and how many booklets name no candidate.
struct RollCallCounts {
  std::uint32_t expected = 0;
  std::uint32_t scanned = 0;
  std::uint32_t not_scanned = 0;
  std::uint32_t scanned_twice = 0;
  std::uint32_t not_on_list = 0;

  bool operator==(const RollCallCounts&) const = default;
};

struct RuntimeSnapshot {
  bool watching = false;
  std::optional<Batch> active_batch;
  std::optional<ActiveBooklet> active_booklet;
  std::optional<DriftAlert> drift_alert;
  std::optional<Page> latest_preview_page;
  std::string naming_mode = "auto_barcode";
  std::string sequence_prefix = "BOOKLET-";
  std::uint32_t sequence_next = 1;
  OptText manual_roll_number;
  std::vector<UnsavedBooklet> unsaved_booklets;  // oldest first
  std::optional<RollCallCounts> roll_call;       // none without a candidate list

  bool operator==(const RuntimeSnapshot&) const = default;
};

// Something the operator should hear of: a page that was not taken, a booklet that was not
// written, a folder that went away. Kept in the store until dismissed.
struct Notice {
  std::string id;
  std::string level = "warning";  // "info", "warning" or "error"
  std::string code;               // stable snake_case word per cause, e.g. "page_unreadable"
  std::string message;            // plain words: what happened and what to do
  OptText file;                   // the page file concerned, if any
  OptText booklet_id;             // the booklet concerned, if any
  std::string at;                 // RFC 3339

  bool operator==(const Notice&) const = default;
};

// An imported encryption profile, with its public key.
struct EncryptionKeyRecord {
  std::string key_id;
  std::string org_id;
  std::string org_name;
  std::string label;
  std::string source = "quorvane";
  std::string public_key_pem;
  std::string imported_at;

  bool operator==(const EncryptionKeyRecord&) const = default;
};

// An encryption profile without its key.
struct EncryptionKeySummary {
  std::string key_id;
  std::string org_id;
  std::string org_name;
  std::string label;
  std::string source;
  std::string imported_at;

  bool operator==(const EncryptionKeySummary&) const = default;
};

struct CachedPaper {
  std::string id;
  std::string title;
  std::string subject_code;
  std::string subject_name;
  std::string class_name;
  std::string paper_set;

  bool operator==(const CachedPaper&) const = default;
};

struct CachedCenter {
  std::string id;
  std::string name;
  std::string code;

  bool operator==(const CachedCenter&) const = default;
};

struct PairingStatus {
  bool paired = false;
  std::string api_base_url;
  std::string org_name;
  bool is_board = false;
  std::vector<CachedPaper> papers;
  std::vector<CachedCenter> centers;
  // "available", or "unavailable" when no Secret Service can be reached; then the reason, in
  // words for the operator.
  std::string key_store = "available";
  std::string key_store_reason;

  bool operator==(const PairingStatus&) const = default;
};

}  // namespace qv

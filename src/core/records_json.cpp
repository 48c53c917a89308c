/*
 * Builds the JSON form of the station's records and decides whether their file-system paths can be
 * written as text. to_json_text() first asks has_invalid_path(), which walks down to the path
 * strings and tests them with is_valid_utf8(); after that it converts the record. The conversion
 * picks the to_json() overload by argument type, and nested records and lists go back through the
 * same overloads. Nothing is shared between calls, so there is no order to keep beyond the path
 * check coming first.
 */
#include "core/records_json.h"

#include <cstdint>

namespace qv {

// Reads one character per turn: the lead byte gives the length and the top bits, each continuation
// byte adds six more, and the finished value is checked for range. For the bytes C3 A9, len is 2
// and cp starts at 3, then becomes (3 << 6) | 0x29 = 0xE9, which is accepted. Empty text is valid.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte (80 to BF) with no lead before it, or a byte from F8 up, cannot start
      // a character.
      return false;
    }
    // Must come before the loop below, which would otherwise read past the end of the view. Text
    // cut off in the middle of a character fails here.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Smallest value that needs each length, indexed by len; entries 0 and 1 only fill places, as
    // ASCII never gets this far. The bytes C0 AF decode to 0x2F, below the 0x80 needed for two
    // bytes, so they are refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // The upper limit is needed because a four-byte form has room for values up to 0x1FFFFF. The
    // surrogate test catches three-byte forms such as ED A0 80, which gives 0xD800.
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

bool has_invalid_path(const Page& v) {
  return !is_valid_utf8(v.source_path);
}

// Tests no text of the booklet itself: the answer is that of its pages.
bool has_invalid_path(const ActiveBooklet& v) {
  return has_invalid_path(v.pages);
}

// An alert without a page path passes; the presence test must stay first, since it guards the
// dereference.
bool has_invalid_path(const DriftAlert& v) {
  return v.incoming_page_path && !is_valid_utf8(*v.incoming_page_path);
}

// Looks into these three optional parts and nowhere else. The active batch is not searched, so a
// bad byte in its directories does not fail the whole snapshot but is replaced when the text is
// written.
bool has_invalid_path(const RuntimeSnapshot& v) {
  return (v.active_booklet && has_invalid_path(*v.active_booklet)) ||
         (v.drift_alert && has_invalid_path(*v.drift_alert)) ||
         (v.latest_preview_page && has_invalid_path(*v.latest_preview_page));
}

namespace {

// Both branches are spelled as Json because the conditional needs one common type. Keep the
// parentheses around *v: with braces, nlohmann may read the value as a one-element array.
Json opt(const OptText& v) {
  return v ? Json(*v) : Json(nullptr);
}

// For an optional record, Json(*v) runs that record's own to_json(), so the result is a full
// nested object or null.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

void to_json(Json& j, const Batch& v) {
  // Discards whatever j held. Json is an ordered type, so the order of the assignments below is
  // the order of the keys in the text, and moving a line changes the output.
  j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["watchDir"] = v.watch_dir;
  j["outputDir"] = v.output_dir;
  j["questionPaperId"] = v.question_paper_id;
  j["scanningCenterId"] = v.scanning_center_id;
  j["scanMode"] = v.scan_mode;
  j["namingMode"] = v.naming_mode;
  j["sequencePrefix"] = v.sequence_prefix;
  j["sequenceNext"] = v.sequence_next;
  j["mainPages"] = v.main_pages;
  j["supplementaryPages"] = v.supplementary_pages;
  j["jpegDpi"] = v.jpeg_dpi;
  j["jpegQuality"] = v.jpeg_quality;
  j["outputFormat"] = v.output_format;
  j["encryptionKeyId"] = opt(v.encryption_key_id);
  j["status"] = v.status;
  j["createdAt"] = v.created_at;
}

void to_json(Json& j, const Booklet& v) {
  j = Json::object();
  j["id"] = v.id;
  j["batchId"] = v.batch_id;
  j["identifier"] = v.identifier;
  j["idType"] = v.id_type;
  j["rollNumber"] = v.roll_number;
  j["barcodeData"] = v.barcode_data;
  j["mainPages"] = v.main_pages;
  j["supplementaryCount"] = v.supplementary_count;
  j["supplementaryPages"] = v.supplementary_pages;
  j["expectedPages"] = v.expected_pages;
  j["actualPages"] = v.actual_pages;
  j["outputFormat"] = v.output_format;
  j["encryptionKeyId"] = opt(v.encryption_key_id);
  j["status"] = v.status;
  j["quarantineReason"] = opt(v.quarantine_reason);
  j["pdfPath"] = opt(v.pdf_path);
  j["sha256"] = opt(v.sha256);
  j["fileSizeBytes"] = opt(v.file_size_bytes);
  j["remoteSheetId"] = opt(v.remote_sheet_id);
  j["syncAttempts"] = v.sync_attempts;
  j["lastSyncError"] = opt(v.last_sync_error);
  j["createdAt"] = v.created_at;
  j["updatedAt"] = v.updated_at;
}

void to_json(Json& j, const Candidate& v) {
  j = Json::object();
  j["rollNumber"] = v.roll_number;
  j["name"] = v.name;
}

// The counts are copied as they stand; nothing here derives one from another or checks that they
// agree.
void to_json(Json& j, const RollCallCounts& v) {
  j = Json::object();
  j["expected"] = v.expected;
  j["scanned"] = v.scanned;
  j["notScanned"] = v.not_scanned;
  j["scannedTwice"] = v.scanned_twice;
  j["notOnList"] = v.not_on_list;
}

void to_json(Json& j, const Page& v) {
  j = Json::object();
  j["id"] = v.id;
  j["pageIndex"] = v.page_index;
  // No check happens at this point. Code that converts a Page without to_json_text() skips the
  // path check, and a plain dump() throws on a bad byte.
  j["sourcePath"] = v.source_path;
  j["detectedBarcode"] = opt(v.detected_barcode);
  j["detectedBarcodeType"] = opt(v.detected_barcode_type);
  j["detectedRollNumber"] = opt(v.detected_roll_number);
  j["rollNumberUncertain"] = v.roll_number_uncertain;
  j["isBlank"] = v.is_blank;
  j["previewDataUrl"] = opt(v.preview_data_url);
  j["capturedAt"] = v.captured_at;
  j["warnings"] = v.warnings;
  j["rollNumberCandidates"] = v.roll_number_candidates;
}

void to_json(Json& j, const ActiveBooklet& v) {
  j = Json::object();
  j["id"] = v.id;
  j["identifier"] = v.identifier;
  j["idType"] = v.id_type;
  j["rollNumber"] = v.roll_number;
  j["barcodeData"] = v.barcode_data;
  j["mainPages"] = v.main_pages;
  j["supplementaryCount"] = v.supplementary_count;
  j["supplementaryPages"] = v.supplementary_pages;
  // Assigned without opt(), so a booklet with no pages gives an empty array and not null.
  j["pages"] = v.pages;
  j["quarantineReason"] = opt(v.quarantine_reason);
  j["createdAt"] = v.created_at;
}

void to_json(Json& j, const DriftAlert& v) {
  j = Json::object();
  j["kind"] = v.kind;
  j["message"] = v.message;
  j["expectedPages"] = v.expected_pages;
  j["actualPages"] = v.actual_pages;
  j["incomingBarcode"] = opt(v.incoming_barcode);
  j["incomingPagePath"] = opt(v.incoming_page_path);
  j["rollLineImage"] = opt(v.roll_line_image);
  j["rollNumberCandidates"] = v.roll_number_candidates;
}

void to_json(Json& j, const UnsavedBooklet& v) {
  j = Json::object();
  j["id"] = v.id;
  j["batchId"] = v.batch_id;
  j["identifier"] = v.identifier;
  j["idType"] = v.id_type;
  j["pageCount"] = v.page_count;
  j["reason"] = v.reason;
  j["failedAt"] = v.failed_at;
}

void to_json(Json& j, const RuntimeSnapshot& v) {
  j = Json::object();
  j["watching"] = v.watching;
  j["activeBatch"] = opt(v.active_batch);
  j["activeBooklet"] = opt(v.active_booklet);
  j["driftAlert"] = opt(v.drift_alert);
  j["latestPreviewPage"] = opt(v.latest_preview_page);
  j["namingMode"] = v.naming_mode;
  j["sequencePrefix"] = v.sequence_prefix;
  j["sequenceNext"] = v.sequence_next;
  j["manualRollNumber"] = opt(v.manual_roll_number);
  j["unsavedBooklets"] = v.unsaved_booklets;
  j["rollCall"] = opt(v.roll_call);
}

// Notice has no has_invalid_path() overload of its own, so the template answers false and a bad
// byte in file is replaced in the text where a page's path would be refused.
void to_json(Json& j, const Notice& v) {
  j = Json::object();
  j["id"] = v.id;
  j["level"] = v.level;
  j["code"] = v.code;
  j["message"] = v.message;
  j["file"] = opt(v.file);
  j["bookletId"] = opt(v.booklet_id);
  j["at"] = v.at;
}

void to_json(Json& j, const EncryptionKeySummary& v) {
  j = Json::object();
  j["keyId"] = v.key_id;
  j["orgId"] = v.org_id;
  j["orgName"] = v.org_name;
  j["label"] = v.label;
  j["source"] = v.source;
  j["importedAt"] = v.imported_at;
}

void to_json(Json& j, const CachedPaper& v) {
  j = Json::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["subjectCode"] = v.subject_code;
  j["subjectName"] = v.subject_name;
  j["className"] = v.class_name;
  j["paperSet"] = v.paper_set;
}

void to_json(Json& j, const CachedCenter& v) {
  j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["code"] = v.code;
}

// The other keys do not depend on paired: when it is false they are still written with whatever
// the record holds.
void to_json(Json& j, const PairingStatus& v) {
  j = Json::object();
  j["paired"] = v.paired;
  j["apiBaseUrl"] = v.api_base_url;
  j["orgName"] = v.org_name;
  j["isBoard"] = v.is_board;
  j["papers"] = v.papers;
  j["centers"] = v.centers;
  j["keyStore"] = v.key_store;
  j["keyStoreReason"] = v.key_store_reason;
}

}  // namespace qv

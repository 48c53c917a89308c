#include "core/records_json.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

Batch sample_batch() {
  Batch b;
  b.id = "b1";
  b.name = "Physics A";
  b.watch_dir = "/scans/raw";
  b.output_dir = "/scans/out";
  b.question_paper_id = "qp-7";
  b.scanning_center_id = "";
  b.sequence_next = 12;
  b.main_pages = 32;
  b.supplementary_pages = 4;
  b.jpeg_quality = 255;
  b.created_at = "2026-12-13T10:00:00+00:00";
  return b;
}

Page sample_page() {
  Page p;
  p.id = "p1";
  p.page_index = 1;
  p.source_path = "/scans/raw/p001.jpg";
  p.detected_barcode = "12345678";
  p.detected_barcode_type = "barcode";
  p.captured_at = "2026-12-13T10:00:01.500+00:00";
  p.warnings = {"same_as_previous", "blurred"};
  p.fingerprint = {1, 2, 3};  // kept in memory only
  return p;
}

TEST(RecordsJson, ExactTextOfEveryRecord) {
  Booklet booklet;
  booklet.id = "k1";
  booklet.batch_id = "b1";
  booklet.identifier = "UNREAD-0001";
  booklet.main_pages = 32;
  booklet.expected_pages = 32;
  booklet.actual_pages = 20;
  booklet.status = "quarantine";
  booklet.quarantine_reason = "closed short";
  booklet.file_size_bytes = 5'000'000'000ULL;
  booklet.created_at = "t0";
  booklet.updated_at = "t1";

  ActiveBooklet active;
  active.id = "k2";
  active.identifier = "12345678";
  active.id_type = "barcode";
  active.barcode_data = "12345678";
  active.main_pages = 4;
  active.supplementary_pages = 2;
  active.pages = {sample_page()};
  active.created_at = "t2";

  DriftAlert alert;
  alert.message = "early cover";
  alert.expected_pages = 4;
  alert.actual_pages = 2;
  alert.roll_number_candidates = {{"21BCE1043", "Asha Rao"}, {"21BCE1044", "राहुल शर्मा"}};

  RuntimeSnapshot empty;

  RuntimeSnapshot full;
  full.watching = true;
  full.active_batch = sample_batch();
  full.active_booklet = active;
  full.drift_alert = alert;
  full.manual_roll_number = "R-9";
  full.unsaved_booklets = {UnsavedBooklet{"k2", "b1", "BK-7", "barcode", 3,
                                          "failed to write PDF: No space left on device", "t4"}};
  full.roll_call = RollCallCounts{450, 412, 38, 2, 1};

  const Notice notice{
      "n1",         "error", "page_unreadable", "Shoot it again.", "/scans/raw/p\xff.jpg",
      std::nullopt, "t5"};

  PairingStatus pairing;
  pairing.paired = true;
  pairing.api_base_url = "https://api.example";
  pairing.org_name = "Board";
  pairing.papers = {CachedPaper{"qp-7", "Physics", "PHY", "Physics", "XII", "A"}};
  pairing.centers = {CachedCenter{"c1", "Centre One", "C1"}};

  const struct {
    const char* name;
    Result<std::string> got;
    const char* expected;
  } cases[] = {
      {"batch", to_json_text(sample_batch()),
       R"({"id":"b1","name":"Physics A","watchDir":"/scans/raw","outputDir":"/scans/out",)"
       R"("questionPaperId":"qp-7","scanningCenterId":"","scanMode":"with_count",)"
       R"("namingMode":"auto_barcode","sequencePrefix":"BOOKLET-","sequenceNext":12,)"
       R"("mainPages":32,"supplementaryPages":4,"jpegDpi":180,"jpegQuality":255,)"
       R"("outputFormat":"pdf","encryptionKeyId":null,"status":"active",)"
       R"("createdAt":"2026-12-13T10:00:00+00:00"})"},
      {"booklet", to_json_text(booklet),
       R"({"id":"k1","batchId":"b1","identifier":"UNREAD-0001","idType":"manual",)"
       R"("rollNumber":"","barcodeData":"","mainPages":32,"supplementaryCount":0,)"
       R"("supplementaryPages":4,"expectedPages":32,"actualPages":20,"outputFormat":"pdf",)"
       R"("encryptionKeyId":null,"status":"quarantine","quarantineReason":"closed short",)"
       R"("pdfPath":null,"sha256":null,"fileSizeBytes":5000000000,"remoteSheetId":null,)"
       R"("syncAttempts":0,"lastSyncError":null,"createdAt":"t0","updatedAt":"t1"})"},
      {"page", to_json_text(sample_page()),
       R"({"id":"p1","pageIndex":1,"sourcePath":"/scans/raw/p001.jpg",)"
       R"("detectedBarcode":"12345678","detectedBarcodeType":"barcode",)"
       R"("detectedRollNumber":null,"rollNumberUncertain":false,"isBlank":false,"previewDataUrl":null,)"
       R"("capturedAt":"2026-12-13T10:00:01.500+00:00","warnings":["same_as_previous","blurred"],)"
       R"("rollNumberCandidates":[]})"},
      {"empty snapshot", to_json_text(empty),
       R"({"watching":false,"activeBatch":null,"activeBooklet":null,"driftAlert":null,)"
       R"("latestPreviewPage":null,"namingMode":"auto_barcode","sequencePrefix":"BOOKLET-",)"
       R"("sequenceNext":1,"manualRollNumber":null,"unsavedBooklets":[],"rollCall":null})"},
      {"full snapshot", to_json_text(full),
       R"({"watching":true,"activeBatch":{"id":"b1","name":"Physics A","watchDir":"/scans/raw",)"
       R"("outputDir":"/scans/out","questionPaperId":"qp-7","scanningCenterId":"",)"
       R"("scanMode":"with_count","namingMode":"auto_barcode","sequencePrefix":"BOOKLET-",)"
       R"("sequenceNext":12,"mainPages":32,"supplementaryPages":4,"jpegDpi":180,)"
       R"("jpegQuality":255,"outputFormat":"pdf","encryptionKeyId":null,"status":"active",)"
       R"("createdAt":"2026-12-13T10:00:00+00:00"},)"
       R"("activeBooklet":{"id":"k2","identifier":"12345678","idType":"barcode",)"
       R"("rollNumber":"","barcodeData":"12345678","mainPages":4,"supplementaryCount":0,)"
       R"("supplementaryPages":2,"pages":[{"id":"p1","pageIndex":1,)"
       R"("sourcePath":"/scans/raw/p001.jpg","detectedBarcode":"12345678",)"
       R"("detectedBarcodeType":"barcode","detectedRollNumber":null,"rollNumberUncertain":false,"isBlank":false,)"
       R"("previewDataUrl":null,"capturedAt":"2026-12-13T10:00:01.500+00:00",)"
       R"("warnings":["same_as_previous","blurred"],"rollNumberCandidates":[]}],)"
       R"("quarantineReason":null,"createdAt":"t2"},)"
       R"("driftAlert":{"kind":"early_cover","message":"early cover","expectedPages":4,)"
       R"("actualPages":2,"incomingBarcode":null,"incomingPagePath":null,"rollLineImage":null,)"
       R"("rollNumberCandidates":[{"rollNumber":"21BCE1043","name":"Asha Rao"},)"
       R"({"rollNumber":"21BCE1044","name":"राहुल शर्मा"}]},)"
       R"("latestPreviewPage":null,"namingMode":"auto_barcode","sequencePrefix":"BOOKLET-",)"
       R"("sequenceNext":1,"manualRollNumber":"R-9","unsavedBooklets":[{"id":"k2",)"
       R"("batchId":"b1","identifier":"BK-7","idType":"barcode","pageCount":3,)"
       R"("reason":"failed to write PDF: No space left on device","failedAt":"t4"}],)"
       R"("rollCall":{"expected":450,"scanned":412,"notScanned":38,"scannedTwice":2,)"
       R"("notOnList":1}})"},
      // A notice names a file whatever its bytes: one that is not UTF-8 shows U+FFFD.
      {"notice", to_json_text(notice),
       R"({"id":"n1","level":"error","code":"page_unreadable","message":"Shoot it again.",)"
       "\"file\":\"/scans/raw/p\xEF\xBF\xBD.jpg\",\"bookletId\":null,\"at\":\"t5\"}"},
      {"key summary",
       to_json_text(EncryptionKeySummary{"key-1", "org-1", "Board", "2026", "quorvane", "t3"}),
       R"({"keyId":"key-1","orgId":"org-1","orgName":"Board","label":"2026",)"
       R"("source":"quorvane","importedAt":"t3"})"},
      {"pairing status", to_json_text(pairing),
       R"({"paired":true,"apiBaseUrl":"https://api.example","orgName":"Board","isBoard":false,)"
       R"("papers":[{"id":"qp-7","title":"Physics","subjectCode":"PHY","subjectName":"Physics",)"
       R"("className":"XII","paperSet":"A"}],"centers":[{"id":"c1","name":"Centre One",)"
       R"("code":"C1"}],"keyStore":"available","keyStoreReason":""})"},
      {"list of batches", to_json_text(std::vector<Batch>{}), "[]"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.name << ": " << c.got.error().message;
    EXPECT_EQ(*c.got, c.expected) << c.name;
  }
}

TEST(RecordsJson, PathsThatAreNotUtf8FailTheWholeEncoding) {
  Page bad_page = sample_page();
  bad_page.source_path = "/scans/raw/p\xff.jpg";

  RuntimeSnapshot in_preview;
  in_preview.latest_preview_page = bad_page;

  RuntimeSnapshot in_booklet;
  in_booklet.active_booklet = ActiveBooklet{};
  in_booklet.active_booklet->pages = {sample_page(), bad_page};

  RuntimeSnapshot in_alert;
  in_alert.drift_alert = DriftAlert{};
  in_alert.drift_alert->incoming_page_path = "/scans/raw/\xc0\xafp.jpg";

  for (const auto* snap : {&in_preview, &in_booklet, &in_alert}) {
    auto text = to_json_text(*snap);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");
  }
}

TEST(RecordsJson, OtherInvalidTextIsReplacedNotFatal) {
  Batch b = sample_batch();
  b.name = "bad\xfe name";
  auto text = to_json_text(b);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("bad\xef\xbf\xbd name"), std::string::npos) << *text;
}

TEST(RecordsJson, Utf8Validation) {
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"ascii", "p001.jpg", true},
      {"empty", "", true},
      {"devanagari", "\xe0\xa4\xb0\xe0\xa5\x8b\xe0\xa4\xb2", true},
      {"four-byte emoji", "\xf0\x9f\x93\x84", true},
      {"lone continuation", "\x80", false},
      {"truncated sequence", "\xe0\xa4", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
      {"latin-1 byte", "caf\xe9", false},
      {"embedded nul", std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace qv

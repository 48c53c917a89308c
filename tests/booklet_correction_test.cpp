// Written booklets put right through the real station, over its bridge: renamed from their
// photographs (the very bytes of a commit under the new name), set aside and restored, shown
// from the bridge; refusals that change nothing; and a station killed at each step of a
// correction (QV_CRASH_AT) that, restarted, has exactly one of the two files, with its row.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/output_check.h"
#include "support/process.h"
#include "support/sqlite_probe.h"
#include "support/station_harness.h"
#include "support/station_process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using Names = std::vector<std::string>;

// The batch settings pass this as mainPages, so each group of two dropped photographs is expected
// to close one booklet.
constexpr int kPages = 2;  // per booklet
// This roll number is also the second entry of the candidate list in the first test, which lets
// the roll call match the renamed booklet.
constexpr const char* kRoll = "2022BIO-1190";

using Site = test::StationSite;
using test::call;
using test::log_tail;
using test::wait_until;

// Every file below `dir` with its SHA-256, as "relative/path sha256".
Names tree(const fs::path& dir) {
  Names out;
  std::error_code ec;
  // The error_code forms keep the walk from throwing. A folder that does not exist gives an empty
  // list, and an error on the way ends the walk with what was found so far.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) {
      out.push_back(fs::relative(it->path(), dir).string() + " " + test::file_sha256(it->path()));
    }
  }
  // Directory iteration has no defined order, so the list is sorted before two trees are compared
  // with ==.
  std::sort(out.begin(), out.end());
  return out;
}

// The booklet files (.pdf, .qvenc) below `dir`, relative to it.
Names booklet_files(const fs::path& dir) {
  Names out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // The extension filter leaves out the logs and manifests that lie beside the booklets, so a
    // test can state the full expected list and catch an extra booklet file as well as a missing
    // one.
    const auto ext = it->path().extension();
    if (ext == ".pdf" || ext == ".qvenc") out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Column `column` (0-based) of every data line of a log in the batch folder.
Names log_column(const fs::path& file, std::size_t column) {
  std::string fault;
  const auto records = test::parse_csv(test::read_bytes(file), fault);
  EXPECT_EQ(fault, "") << file;
  Names out;
  // Record 0 is the header line and is skipped. A record too short for the column adds nothing, so
  // a damaged line shows up as a list of the wrong length and not as a read out of range.
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (column < records[i].size()) out.push_back(records[i][column]);
  }
  return out;
}

// Each test gets a temporary folder of its own with four photographs, page0.png to page3.png,
// enough for two booklets. Stations and their sites are made by the tests below that folder, so
// nothing carries over from one test to the next.
class BookletCorrection : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "pages");
    for (int i = 0; i < 2 * kPages; ++i) test::make_page_file(page(i), "");
  }

  fs::path page(int i) const { return dir_ / "pages" / ("page" + std::to_string(i) + ".png"); }

  // Moves a copy of photograph `i` into the watch folder under `name`, whole.
  static void drop(const Site& site, const fs::path& photograph, const std::string& name) {
    // The copy goes to the stage folder first and is then renamed into the watch folder. A rename
    // within one filesystem is a single step, so the station cannot pick up a half-copied
    // photograph. Both folders must therefore lie on the same filesystem.
    fs::copy_file(photograph, site.stage() / name, fs::copy_options::overwrite_existing);
    fs::rename(site.stage() / name, site.watch() / name);
  }

  // The naming mode decides what the booklets are called: with auto_sequence the prefix gives
  // RC-001, RC-002 and so on. An encryption key is named only for the qvenc format, and its id
  // must match the key the encryption test generates and imports.
  static json batch_args(const Site& site, const std::string& name, const std::string& naming,
                         const std::string& format = "pdf") {
    return {{"name", name},
            {"watchDir", site.watch().string()},
            {"outputDir", site.out().string()},
            {"questionPaperId", ""},
            {"scanningCenterId", ""},
            {"scanMode", "with_count"},
            {"mainPages", kPages},
            {"supplementaryPages", 1},
            {"namingMode", naming},
            {"sequencePrefix", "RC-"},
            {"outputFormat", format},
            {"encryptionKeyId", format == "qvenc" ? "corr-k" : ""},
            {"jpegDpi", 120},
            {"jpegQuality", 60}};
  }

  // Starts a batch and writes booklets of the photographs `first`, `first + 1`, ...
  // (kPages each, `count` booklets); returns the batch id and its booklets, oldest first.
  std::pair<std::string, json> write_booklets(test::StationProcess& station, const Site& site,
                                              const json& args, int count = 1,
                                              int first = 0) const {
    const json started = call(station, "start_batch_watch", {{"args", args}});
    // An empty pair comes back when the batch did not start. Its json is null and has size 0, so
    // the caller's ASSERT_EQ on the number of booklets stops the test there.
    if (!started.is_object()) return {};
    const std::string batch_id = started["activeBatch"]["id"];
    // File names count from 1 and photographs from 0: with count 2 and first 0, page0.png to
    // page3.png arrive as p1.png to p4.png. A later call in the same site needs another `first`,
    // or it would reuse the same names in the watch folder.
    for (int i = 0; i < count * kPages; ++i) {
      drop(site, page(first + i), "p" + std::to_string(first + i + 1) + ".png");
    }
    json listed;
    // The lambda leaves the last answer in `listed`, which is used after the wait. The count must
    // match exactly, so a surplus booklet fails the wait just as a missing one does.
    const bool written = wait_until([&] {
      listed = call(station, "list_booklets", {{"batchId", batch_id}});
      return listed.is_array() && listed.size() == static_cast<std::size_t>(count);
    });
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and this
    // function has to return one.
    EXPECT_TRUE(written) << listed.dump() << log_tail(site);
    json oldest_first = json::array();
    // The list is turned round so that booklets[0] is the one made from the first photographs,
    // which the tests with sequence names rely on.
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) oldest_first.push_back(*it);
    return {batch_id, oldest_first};
  }

  test::TempDir dir_;
};

// The row of booklet `id`, as the store has it, column by column.
std::map<std::string, std::string> booklet_row(const Site& site, const std::string& id) {
  // The order of these names ties the query to its result: value i of the row is stored under name
  // i. A column added here is also compared by the test of refusals.
  static const Names kColumns = {"id", "batch_id", "identifier", "id_type", "roll_number",
                                 "status", "quarantine_reason", "pdf_path", "sha256",
                                 "file_size_bytes", "created_at"};
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < kColumns.size(); ++i) sql += (i ? ", " : "") + kColumns[i];
  const auto rows = test::probe(site.db(), sql + " FROM booklets WHERE id = '" + id + "'");
  std::map<std::string, std::string> row;
  // No row, or more than one, gives an empty map. Looking a column up with [] then yields an empty
  // string, while at() throws.
  if (rows.size() != 1) return row;
  for (std::size_t i = 0; i < kColumns.size(); ++i) row[kColumns[i]] = rows[0][i];
  return row;
}

Names page_rows(const Site& site, const std::string& booklet_id) {
  // Ordering by page_index makes two calls comparable line by line. The source path and hash are
  // included so that a lost or altered link to a photograph shows, not just a changed number of
  // pages.
  return test::probe_lines(site.db(),
                           "SELECT id, page_index, source_path, source_sha256 FROM pages WHERE "
                           "booklet_id = '" + booklet_id + "' ORDER BY page_index");
}

TEST_F(BookletCorrection, RenamedFromItsPhotographsLikeACommitUnderTheNewName) {
  const Site site{dir_ / "site"};
  const fs::path list = dir_ / "hall.csv";
  {
    // The inner block closes the stream before the station starts, so the whole list is on disk
    // when the batch reads it.
    std::ofstream out(list);
    // The first candidate is never scanned in this test and the second is the one the rename
    // matches, so the roll call must end with one line of each kind, in the order of the list.
    out << "Roll No,Name\n2022BIO-1189,Vikram Singh\n" << kRoll << ",Asha Rao\n";
  }
  test::StationProcess station(site.data(), site.log());
  ASSERT_TRUE(station.running()) << log_tail(site);
  // The batch names booklets by barcode and these photographs yield none, which is how the booklet
  // comes to be UNREAD-0001 in quarantine below.
  json args = batch_args(site, "Hall 3", "auto_barcode");
  args["candidateListPath"] = list.string();
  const auto [batch_id, booklets] = write_booklets(station, site, args);
  ASSERT_EQ(booklets.size(), 1u);
  const json unread = booklets[0];
  const std::string id = unread["id"];
  const fs::path folder = site.out() / "Hall 3";
  ASSERT_EQ(unread["identifier"], "UNREAD-0001");
  ASSERT_EQ(unread["status"], "quarantine");
  // Pages and row are read before the rename, since the later checks compare the stored values and
  // not just what the bridge answers.
  const Names pages_before = page_rows(site, id);
  const auto row_before = booklet_row(site, id);
  // The count starts at 0, so the 1 seen further down can only come from the rename.
  EXPECT_EQ(call(station, "get_runtime_snapshot")["rollCall"]["scanned"], 0);

  const json renamed = call(station, "rename_booklet", {{"bookletId", id}, {"identifier", kRoll}});
  ASSERT_TRUE(renamed.is_object()) << log_tail(site);
  EXPECT_EQ(renamed["id"], id);
  EXPECT_EQ(renamed["identifier"], kRoll);
  EXPECT_EQ(renamed["status"], "ready") << "the reason was only the missing barcode";
  EXPECT_EQ(renamed["quarantineReason"], nullptr);
  EXPECT_EQ(renamed["pdfPath"], (folder / (std::string(kRoll) + ".pdf")).string());
  EXPECT_EQ(renamed["createdAt"], unread["createdAt"]);
  EXPECT_EQ(booklet_files(site.out()), (Names{"Hall 3/2022BIO-1190.pdf"})) << "the old file goes";
  EXPECT_EQ(page_rows(site, id), pages_before) << "pages and their custody stay";
  EXPECT_EQ(booklet_row(site, id)["created_at"], row_before.at("created_at"));

  // The logs, the page manifest and the roll call name the new file.
  for (const char* log : {"scan-log.csv", "batch-manifest.csv"}) {
    // Column 2 holds the identifier, 10 the status and 14 the file's path. Each expected list has
    // a single entry, so a log that gained a second line beside the old one fails too.
    EXPECT_EQ(log_column(folder / log, 2), (Names{kRoll})) << log;
    EXPECT_EQ(log_column(folder / log, 14), (Names{renamed["pdfPath"]})) << log;
    EXPECT_EQ(log_column(folder / log, 10), (Names{"ready"})) << log;
  }
  // The page manifest has one line per page, hence the same roll number twice for a booklet of two
  // pages.
  EXPECT_EQ(log_column(folder / "page-manifest.csv", 0), (Names{kRoll, kRoll}));
  EXPECT_EQ(log_column(folder / "roll-call.csv", 2), (Names{"not scanned", "scanned"}));
  EXPECT_EQ(log_column(folder / "roll-call.csv", 3), (Names{"", kRoll}));
  EXPECT_EQ(call(station, "get_runtime_snapshot")["rollCall"]["scanned"], 1) << "at once";
  const json notices = call(station, "list_notices");
  // The notice is looked up by its code, as other notices may stand before it in the list.
  const auto told = std::find_if(notices.begin(), notices.end(),
                                 [](const json& n) { return n["code"] == "booklet_renamed"; });
  ASSERT_NE(told, notices.end()) << notices.dump();
  EXPECT_EQ((*told)["level"], "info");
  EXPECT_THAT((*told)["message"].get<std::string>(),
              AllOf(HasSubstr("UNREAD-0001.pdf"), HasSubstr("2022BIO-1190.pdf")));
  test::OutputCheck check(site.data(), site.out());
  EXPECT_EQ(test::joined(check.faults()), "");
  EXPECT_EQ(check.unlogged_rows(), 0u);

  // The same photographs committed under that name in the first place: the same bytes.
  call(station, "stop_batch_watch");
  // The second site has its own watch and output folders, but the same station process serves it.
  // That is why a failed wait below still prints the log of the first site.
  const Site reference{dir_ / "reference"};
  const json started = call(station, "start_batch_watch",
                            {{"args", batch_args(reference, "Reference", "manual_roll")}});
  ASSERT_TRUE(started.is_object());
  // The roll number is set before any photograph is dropped, so it is in force when the second one
  // completes the booklet.
  call(station, "set_active_roll_number", {{"roll", kRoll}});
  // The photographs, their order and their names p1.png and p2.png are the same as in the first
  // batch. Only the route to the final name differs.
  for (int i = 0; i < kPages; ++i) {
    drop(reference, page(i), "p" + std::to_string(i + 1) + ".png");
  }
  const fs::path committed = reference.out() / "Reference" / (std::string(kRoll) + ".pdf");
  ASSERT_TRUE(wait_until([&] { return !booklet_files(reference.out()).empty(); }))
      << log_tail(site);
  ASSERT_EQ(booklet_files(reference.out()), (Names{"Reference/2022BIO-1190.pdf"}));
  // The two files were written at different times and in different batches, so any trace of either
  // in the PDF would make them differ. Comparing inside EXPECT_TRUE keeps the binary content out
  // of the failure message.
  EXPECT_TRUE(test::read_bytes(committed) == test::read_bytes(renamed["pdfPath"].get<std::string>()))
      << "a renamed booklet differs from one committed under its name";

  // Shown from the bridge: the token in the query, as the event stream takes it.
  auto client = station.client();
  const auto shown = client.Get("/api/booklets/" + id + "/file?token=" + station.token());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200);
  EXPECT_EQ(shown->get_header_value("Content-Type"), "application/pdf");
  // A plain PDF is served inline so that a browser shows it; the encrypted test expects an
  // attachment instead.
  EXPECT_THAT(shown->get_header_value("Content-Disposition"),
              AllOf(HasSubstr("inline"), HasSubstr("2022BIO-1190.pdf")));
  EXPECT_TRUE(shown->body == test::read_bytes(committed));
  // The cases are no token, a wrong token, and a valid token with an unknown booklet. A 404 is
  // thus expected only from a caller who has shown the token.
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
           {"/api/booklets/" + id + "/file", 401},
           {"/api/booklets/" + id + "/file?token=wrong", 401},
           {"/api/booklets/no-such-booklet/file?token=" + station.token(), 404}}) {
    const auto answer = client.Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, status) << path;
  }
  EXPECT_EQ(station.stop().exit_code, 0);
}

#ifdef QV_QVENC_BINARY
// The encrypted file carries the name of the PDF inside it, so moving the old file to a new name
// would not be enough. The test reads that inner name and decrypts the result to show that the
// content was written again for the same key.
TEST_F(BookletCorrection, ARenamedEncryptedBookletIsEncryptedAnewForItsProfile) {
  const Site site{dir_ / "site"};
  // Key generation leaves two files: corr-k.qvkey, which the station imports, and
  // corr-k.private.pem, which the station is not given and the test uses to decrypt.
  const auto keygen = test::run(
      QV_QVENC_BINARY,
      test::ProcessOptions({"keygen", "--key-id", "corr-k", "--out", (dir_ / "keys").string()}),
      2min);
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
  test::StationProcess station(site.data(), site.log());
  ASSERT_TRUE(station.running()) << log_tail(site);
  ASSERT_TRUE(call(station, "import_encryption_key_file",
                   {{"filePath", (dir_ / "keys" / "corr-k.qvkey").string()}})
                  .is_object());
  const auto [batch_id, booklets] =
      write_booklets(station, site, batch_args(site, "Sealed", "roll_number", "qvenc"));
  ASSERT_EQ(booklets.size(), 1u);
  const std::string id = booklets[0]["id"];
  const std::string old_path = booklets[0]["pdfPath"];
  const json renamed =
      call(station, "rename_booklet", {{"bookletId", id}, {"identifier", "21BSC-8085"}});
  ASSERT_TRUE(renamed.is_object()) << log_tail(site);
  const std::string path = renamed["pdfPath"];
  EXPECT_EQ(fs::path(path).filename(), "21BSC-8085.qvenc");
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_EQ(booklet_row(site, id)["roll_number"], "21BSC-8085") << "a batch named by roll number";

  const auto info = test::run(QV_QVENC_BINARY, test::ProcessOptions({"info", path}), 1min);
  ASSERT_EQ(info.exit_code, 0) << info.err;
  // The inner name ends in .pdf although the file on disk ends in .qvenc, because it names the
  // document as it will be after decryption.
  EXPECT_EQ(json::parse(info.out).value("origFileName", ""), "21BSC-8085.pdf");
  const fs::path opened = dir_ / "opened.pdf";
  const auto decrypted = test::run(
      QV_QVENC_BINARY,
      test::ProcessOptions({"decrypt", path, "--key",
                            (dir_ / "keys" / "corr-k.private.pem").string(), "--out",
                            opened.string()}),
      1min);
  ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
  EXPECT_EQ(test::pdf_fault(opened), "");
  test::OutputCheck check(site.data(), site.out(), dir_ / "keys" / "corr-k.private.pem");
  EXPECT_EQ(test::joined(check.faults()), "");

  const auto shown =
      station.client().Get("/api/booklets/" + id + "/file?token=" + station.token());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200);
  // The station serves the encrypted bytes as they are, so they go out as a download of
  // unspecified type and not as a PDF.
  EXPECT_EQ(shown->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_THAT(shown->get_header_value("Content-Disposition"),
              AllOf(HasSubstr("attachment"), HasSubstr("21BSC-8085.qvenc")));
  EXPECT_EQ(station.stop().exit_code, 0);
}
#endif

// Each refusal names its reason in the station's words and leaves the files, the rows and the
// logs exactly as they were.
TEST_F(BookletCorrection, RefusalsChangeNothing) {
  const Site site{dir_ / "site"};
  test::StationProcess station(site.data(), site.log());
  ASSERT_TRUE(station.running()) << log_tail(site);
  const auto [batch_id, booklets] =
      write_booklets(station, site, batch_args(site, "Hall 9", "auto_sequence"));
  ASSERT_EQ(booklets.size(), 1u);
  const std::string id = booklets[0]["id"];
  const fs::path folder = site.out() / "Hall 9";
  // This is the second photograph of the only booklet. It stays in the watch folder after the
  // commit, and a rename has to read it again.
  const fs::path photograph = site.watch() / "p2.png";
  const std::string db = site.db();
  // Statements go straight into the station's database file while the station runs. This puts a
  // booklet into the synced state without a server.
  const auto sql = [&](const std::string& statement) { (void)test::probe(db, statement); };
  const auto nothing = [] {};

  // `before` sets up the obstacle, `after` removes it, and `says` is a part of the expected
  // answer. Undoing each obstacle lets all cases share one station and one booklet.
  struct Refusal {
    std::string what;
    std::function<void()> before, after;
    std::string command;
    json args;
    std::string says;
  };
  // Order matters: the last case overwrites the booklet's file and has no undo, so a case added
  // after it would start from a damaged booklet.
  const std::vector<Refusal> cases = {
      {"a photograph changed since the commit",
       [&] { test::write_bytes(photograph, test::read_bytes(photograph) + "x"); },
       [&] {
         // Cutting off the one byte that `before` appended restores the photograph exactly, so the
         // following cases find it unchanged again.
         const std::string bytes = test::read_bytes(photograph);
         test::write_bytes(photograph, bytes.substr(0, bytes.size() - 1));
       },
       "rename_booklet", {{"bookletId", id}, {"identifier", "RC-777"}},
       "The photograph " + photograph.string() + " has changed"},
      {"a photograph gone", [&] { fs::rename(photograph, site.root / "kept.png"); },
       [&] { fs::rename(site.root / "kept.png", photograph); }, "rename_booklet",
       {{"bookletId", id}, {"identifier", "RC-777"}}, photograph.string()},
      {"no name", nothing, nothing, "rename_booklet", {{"bookletId", id}, {"identifier", " \t"}},
       "Type the booklet's new name."},
      {"an unknown booklet", nothing, nothing, "rename_booklet",
       {{"bookletId", "no-such-booklet"}, {"identifier", "RC-777"}},
       "booklet no-such-booklet not found"},
      {"renaming a synced booklet",
       [&] { sql("UPDATE booklets SET status = 'synced', remote_sheet_id = 's-1'"); },
       [&] { sql("UPDATE booklets SET status = 'ready', remote_sheet_id = NULL"); },
       "rename_booklet", {{"bookletId", id}, {"identifier", "RC-777"}},
       "This booklet is already on the organisation's server"},
      {"setting a synced booklet aside",
       [&] { sql("UPDATE booklets SET status = 'synced', remote_sheet_id = 's-1'"); },
       [&] { sql("UPDATE booklets SET status = 'ready', remote_sheet_id = NULL"); },
       "set_aside_booklet", {{"bookletId", id}},
       "This booklet is already on the organisation's server"},
      {"the output folder gone", [&] { fs::rename(folder, site.root / "moved"); },
       [&] { fs::rename(site.root / "moved", folder); }, "rename_booklet",
       {{"bookletId", id}, {"identifier", "RC-777"}}, "The output folder " + folder.string()},
      {"restoring a booklet not set aside", nothing, nothing, "restore_booklet",
       {{"bookletId", id}}, "is not set aside"},
      {"a file changed since it was written",
       [&] { test::write_bytes(folder / "RC-001.pdf", "not the booklet"); }, nothing,
       "set_aside_booklet", {{"bookletId", id}}, "no longer holds what the station wrote"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const Names files = tree(site.out());
    const auto row = booklet_row(site, id);
    c.before();
    // The tree is read again after the obstacle is in place, so the test's own change is not held
    // against the station. With the output folder moved away this list is empty, and it must still
    // be empty after the refused rename.
    const Names files_meanwhile = tree(site.out());
    const auto answer = station.invoke(c.command, c.args);
    EXPECT_EQ(answer.status, 422);
    EXPECT_THAT(answer.body, HasSubstr(c.says));
    EXPECT_EQ(tree(site.out()), files_meanwhile);
    c.after();
    // The row is compared only after the undo, because the synced cases change its status
    // themselves. The undo sets 'ready', the status it had before.
    EXPECT_EQ(booklet_row(site, id), row);
    // The exception is the case without an undo: its file still holds the test's text, so the tree
    // cannot match the one from before.
    if (c.what != "a file changed since it was written") {
      EXPECT_EQ(tree(site.out()), files);
    }
  }
  // A refused correction must not leave an entry in the journal either, where a restart might take
  // it for unfinished work.
  EXPECT_EQ(test::probe(db, "SELECT count(*) FROM correction_journal")[0][0], "0");
  EXPECT_EQ(station.stop().exit_code, 0);
}

// Set aside, a booklet leaves the logs and the roll call with its file kept in set-aside/;
// restored while another booklet took its name, it comes back under the clash suffix.
TEST_F(BookletCorrection, SetAsideAndRestoredUnderTheClashSuffix) {
  const Site site{dir_ / "site"};
  test::StationProcess station(site.data(), site.log());
  ASSERT_TRUE(station.running()) << log_tail(site);
  const auto [batch_id, booklets] =
      write_booklets(station, site, batch_args(site, "Hall 4", "auto_sequence"), 2);
  ASSERT_EQ(booklets.size(), 2u);
  const std::string first = booklets[0]["id"], second = booklets[1]["id"];
  const fs::path folder = site.out() / "Hall 4";
  // The hash from the commit is checked after setting aside and again after restoring, so both
  // steps must move the file and not write it anew.
  const std::string first_sha = booklets[0]["sha256"];

  const json aside = call(station, "set_aside_booklet", {{"bookletId", first}});
  ASSERT_TRUE(aside.is_object()) << log_tail(site);
  EXPECT_EQ(aside["status"], "set_aside");
  EXPECT_EQ(aside["pdfPath"], (folder / "set-aside" / "RC-001.pdf").string());
  EXPECT_EQ(aside["sha256"], first_sha) << "the same file, moved";
  // The expected names follow byte order, in which the capital R of RC-002.pdf sorts before the s
  // of set-aside.
  EXPECT_EQ(booklet_files(site.out()), (Names{"Hall 4/RC-002.pdf", "Hall 4/set-aside/RC-001.pdf"}));
  EXPECT_EQ(log_column(folder / "scan-log.csv", 2), (Names{"RC-002"}));
  EXPECT_EQ(log_column(folder / "page-manifest.csv", 0), (Names{"RC-002", "RC-002"}));
  Names called;
  // Each row's list of booklets is compared as JSON text, so a set-aside booklet still named
  // beside RC-002 would show in the string.
  for (const auto& row : call(station, "get_roll_call", {{"batchId", batch_id}})) {
    called.push_back(row["booklets"].dump());
  }
  EXPECT_EQ(called, (Names{R"(["RC-002"])"})) << "the roll call leaves it out";
  EXPECT_EQ(test::probe(site.db(), "SELECT count(*) FROM booklets WHERE id = '" + first +
                                       "' AND status IN ('ready', 'failed')")[0][0],
            "0")
      << "the upload takes ready and failed booklets only";
  // While set aside, the booklet refuses both a second setting aside and a rename; restoring is
  // the way back.
  const auto again = station.invoke("set_aside_booklet", {{"bookletId", first}});
  EXPECT_EQ(again.status, 422);
  EXPECT_THAT(again.body, HasSubstr("set aside already"));
  const auto renaming = station.invoke("rename_booklet", {{"bookletId", first}, {"identifier", "X"}});
  EXPECT_THAT(renaming.body, HasSubstr("Restore it first"));

  // The second booklet takes the free name meanwhile.
  const json took = call(station, "rename_booklet", {{"bookletId", second}, {"identifier", "RC-001"}});
  ASSERT_TRUE(took.is_object());
  // The path has no suffix, which shows that setting the first booklet aside really freed its
  // name.
  EXPECT_EQ(took["pdfPath"], (folder / "RC-001.pdf").string());

  const json restored = call(station, "restore_booklet", {{"bookletId", first}});
  ASSERT_TRUE(restored.is_object()) << log_tail(site);
  EXPECT_EQ(restored["status"], "ready");
  const std::string name = fs::path(restored["pdfPath"].get<std::string>()).filename();
  // The six digits differ from run to run, so the name is matched by pattern. MatchesRegex must
  // match the whole name, so anything before RC-001 or after .pdf fails.
  EXPECT_THAT(name, ::testing::MatchesRegex("RC-001_[0-9]{6}\\.pdf"));
  EXPECT_EQ(restored["sha256"], first_sha);
  EXPECT_EQ(booklet_files(site.out()).size(), 2u);
  EXPECT_FALSE(fs::exists(folder / "set-aside" / "RC-001.pdf"));
  // RC-001 appears twice because the clash suffix belongs to the file name alone; both booklets
  // keep the same identifier in the log.
  EXPECT_EQ(log_column(folder / "scan-log.csv", 2), (Names{"RC-001", "RC-001"}));
  test::OutputCheck check(site.data(), site.out());
  EXPECT_EQ(test::joined(check.faults()), "");
  EXPECT_EQ(check.unlogged_rows(), 0u);
  EXPECT_EQ(station.stop().exit_code, 0);
}

// Killed at each step of a correction and started again: exactly one of the two files, the one
// its row names, whole and in the logs; nothing left in the correction journal.
TEST_F(BookletCorrection, KilledAtEachStepLeavesOneFileWithItsRow) {
  struct Step {
    std::string command;
    std::string point;
    std::string file_after;  // relative to the output folder
  };
  // The turning point is the new file. Killed before it exists, the correction is dropped and
  // RC-001.pdf stays; killed at any later step, the restart carries it through to the new name or
  // to set-aside/.
  const std::vector<Step> steps = {
      {"rename_booklet", "correction_before_file", "Hall 5/RC-001.pdf"},
      {"rename_booklet", "correction_after_file", "Hall 5/21BSC-8085.pdf"},
      {"rename_booklet", "correction_after_row", "Hall 5/21BSC-8085.pdf"},
      {"rename_booklet", "correction_after_logs", "Hall 5/21BSC-8085.pdf"},
      {"rename_booklet", "correction_after_old_file", "Hall 5/21BSC-8085.pdf"},
      {"set_aside_booklet", "correction_before_file", "Hall 5/RC-001.pdf"},
      {"set_aside_booklet", "correction_after_file", "Hall 5/set-aside/RC-001.pdf"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command + " killed at " + step.point);
    // Each step has a site of its own, such as rename_booklet-correction_before_file, so what one
    // kill leaves behind cannot affect the next.
    const Site site{dir_ / (step.command + "-" + step.point)};
    std::string id;
    {
      // The block ends the first station's object before the second one opens the same data
      // folder. The booklet's id is declared outside it because the checks after the restart need
      // it.
      test::StationProcess station(site.data(), site.log(), {{"QV_CRASH_AT", step.point}});
      ASSERT_TRUE(station.running()) << log_tail(site);
      const auto [batch_id, booklets] =
          write_booklets(station, site, batch_args(site, "Hall 5", "auto_sequence"));
      ASSERT_EQ(booklets.size(), 1u);
      id = booklets[0]["id"];
      // One argument list serves both commands; the expected files show that the identifier has no
      // effect on setting aside.
      const auto answer = station.invoke(
          step.command, {{"bookletId", id}, {"identifier", "21BSC-8085"}});
      // Status 0 means that no reply arrived, so even the last crash point lies before the answer
      // to the caller. SIGKILL cannot be caught, so the station has no chance to tidy up first.
      EXPECT_EQ(answer.status, 0) << "answered " << answer.body;
      EXPECT_EQ(station.wait_for_end(60s).signal, SIGKILL) << log_tail(site);
    }
    // This start gets no crash point, so the recovery can run to its end.
    test::StationProcess station(site.data(), site.log(), {{"QV_CRASH_AT", std::nullopt}});
    ASSERT_TRUE(station.running()) << log_tail(site);
    // There is no wait here: the recovery must be complete by the time the station counts as
    // running.
    EXPECT_EQ(booklet_files(site.out()), (Names{step.file_after}));
    EXPECT_EQ(booklet_row(site, id)["pdf_path"], (site.out() / step.file_after).string());
    test::OutputCheck check(site.data(), site.out());
    EXPECT_EQ(test::joined(check.faults()), "") << log_tail(site);
    EXPECT_EQ(check.unrecorded_files(), 0u);
    EXPECT_EQ(check.temp_files(), 0u);
    EXPECT_EQ(check.unlogged_rows(), 0u);
    // An entry left here would mean that the recovery repaired the files but did not close the
    // correction.
    EXPECT_EQ(test::probe(site.db(), "SELECT count(*) FROM correction_journal")[0][0], "0");
    EXPECT_EQ(station.stop().exit_code, 0);
  }
}

}  // namespace
}  // namespace qv

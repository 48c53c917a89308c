// Names of the files the output side writes: the safe file stem made from a booklet
// identifier or a batch name, and the choice of a booklet file's name in its folder.
//
// Everything here is stateless and thread-safe. choose_booklet_path only looks at the folder;
// it creates nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// A file stem that Windows and Linux both accept, made from any UTF-8 text:
// 1. white space (ASCII and Unicode White_Space) is trimmed from both ends;
// 2. each of " * / : < > ? \ |, every control character below U+0020 and every character
//    U+007F..U+009F becomes "_" (so does each byte that is not part of valid UTF-8);
//    every other character stays;
// 3. spaces, full stops and underscores are trimmed from both ends;
// 4. at most the first 120 characters (code points, not bytes) are kept, and of those at
//    most as many whole characters as fit in 231 bytes, so that the stem with the longest
//    additions of choose_booklet_path ("_HHMMSS_4294967295.qvenc") is a file name of at most
//    255 bytes; when the byte limit cut the stem, spaces, full stops and underscores that
//    end up at its end are trimmed again;
// 5. an empty result becomes "BOOKLET-{unix_seconds}".
// The one-argument form takes the current time for step 5.
std::string sanitize_file_stem(std::string_view text, std::int64_t unix_seconds);
std::string sanitize_file_stem(std::string_view text);

// The UTC time of day of `t` as "HHMMSS" (hours 00-23), for example "142503".
std::string utc_time_of_day(std::chrono::system_clock::time_point t);

// Where a booklet file named from `stem` goes in `folder`, never on top of an existing entry:
// "{stem}{extension}" when nothing exists there; otherwise "{stem}_{time_of_day}{extension}";
// when that exists too, "{stem}_{time_of_day}_2{extension}", "_3", … the first free one.
// `extension` includes its dot (".pdf", ".qvenc"). An entry "exists" when its own metadata
// can be read (a dangling symbolic link counts). The choice is not reserved: two writers
// racing for the same name in the same folder must be kept apart by their caller.
std::filesystem::path choose_booklet_path(const std::filesystem::path& folder,
                                          std::string_view stem, std::string_view extension,
                                          std::string_view time_of_day);

}  // namespace qv

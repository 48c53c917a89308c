// The session token and session.json, which tell local tools where the running station's
// bridge listens and which token it accepts.
//
// session.json lies in the data directory and is private to the user (mode 0600): anyone who
// can read it can drive the station. It is written once at start-up and removed at a normal
// end. The functions are thread-safe; the file itself has one writer, the station process.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace qv {

inline constexpr const char* kSessionFileName = "session.json";

// A fresh bridge token: 32 bytes (256 bits) from the system's random source as 64 lower-case
// hexadecimal characters, safe in a URL query or fragment as it stands. Aborts the process if
// the random source cannot be read (a guessable token would open the station to any page).
std::string new_session_token();

// Writes `data_dir/session.json` as {"url":URL,"token":TOKEN,"pid":PID} with this process's
// id, replacing any earlier file atomically. The file is created with mode 0600 before any
// byte is written. Fails with "failed to write session file" and the system's reason.
Result<void> write_session_file(const std::filesystem::path& data_dir, const std::string& url,
                                const std::string& token);

// Removes `data_dir/session.json` if this process wrote it (its "pid" is ours), so a station
// that ends does not delete the file of another one started later on the same directory.
// Missing or unreadable files are left alone; never fails.
void remove_session_file(const std::filesystem::path& data_dir);

}  // namespace qv

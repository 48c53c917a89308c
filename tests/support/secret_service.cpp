/*
 * Runs a private D-Bus daemon with a gnome-keyring-daemon on it, and works on the stored
 * credential through secret-tool and dbus-send as child processes. The constructor's steps depend
 * on each other: folders, bus, keyring, a poll until the login collection answers, and only then
 * the environment variable and a check of GLib's connection. start_bus() fills address_, which the
 * keyring and the tools it is used with later receive in their environment. The item functions go
 * through secret_tool() and run_with_input(), then turn the exit code and error text into a value,
 * nullopt or an exception.
 */
#include "support/secret_service.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "sync/credential_store.h"

namespace qv::test {

namespace {

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kDbusSend = "/usr/bin/dbus-send";
constexpr const char* kKeyring = "/usr/bin/gnome-keyring-daemon";
constexpr const char* kSecretTool = "/usr/bin/secret-tool";
constexpr const char* kKeyringPassword = "pw";

// A session bus that only this process's children use: no service directories, so nothing
// on the bus is started by activation, and anyone may own any name.
std::string bus_config(const std::filesystem::path& socket) {
  // EXTERNAL authentication takes the client's user id from the socket itself, so no cookie file
  // in a home folder is needed.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" +
         socket.string() +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// The server GUID at the end of a bus address ("…,guid=HEX").
std::string guid_of(const std::string& address) {
  // "unix:path=/x/bus,guid=ab12" gives "ab12": the 5 skips "guid=" and the rest of the text is
  // taken, so the GUID has to be the last key. An address without one gives an empty string.
  const auto at = address.find("guid=");
  return at == std::string::npos ? std::string() : address.substr(at + 5);
}

// The GUID of the session bus this process's GLib code talks to, or an error text.
std::string process_bus_guid() {
  GError* error = nullptr;
  // GLib keeps one shared session connection per process and reads the address from the
  // environment when it first connects. The variable must therefore be set before this call; if
  // something connected earlier, that older connection comes back and its GUID gives it away.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    // The message is copied because freeing the error frees its text.
    std::string text = error != nullptr ? error->message : "no session bus";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("cannot reach the private session bus: " + text);
  }
  // The GUID belongs to the connection, so it is copied into the string before the reference is
  // dropped.
  std::string guid = g_dbus_connection_get_guid(bus);
  g_object_unref(bus);
  return guid;
}

}  // namespace

Finished run_with_input(const std::string& program, const ProcessOptions& options,
                        std::string_view input, std::chrono::milliseconds timeout) {
  int fds[2];
  // Close-on-exec keeps both ends out of other children. A stray copy of the write end would keep
  // the reader from ever seeing end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The whole input fits the pipe's buffer, so it is written before the child starts.
  const bool written = input.size() <= 65536 && write(fds[1], input.data(), input.size()) ==
                                                    static_cast<ssize_t>(input.size());
  // Closing the only write end before the child starts makes its input end right after the last
  // byte; otherwise a program that reads to the end would hang until the time-out.
  close(fds[1]);
  if (!written) {
    close(fds[0]);
    throw std::runtime_error("cannot hand the input to " + program);
  }
  // Works on a copy, so the caller's options do not keep a descriptor number that is closed below.
  ProcessOptions with_input = options;
  with_input.fds.push_back({STDIN_FILENO, fds[0]});
  Child child(program, with_input);
  close(fds[0]);
  return child.wait(timeout);
}

SecretService& SecretService::instance() {
  // Initialised once even with several threads calling. If the constructor throws, the object
  // counts as not made and the next call tries again from the start.
  static SecretService service;
  return service;
}

// When a step throws, the destructor's body does not run. The members then go in reverse order of
// declaration, which still ends the keyring before the bus and the bus before the folder.
SecretService::SecretService() {
  for (const char* dir : {"home", "home/.local/share", "home/.config", "home/.cache", "run"}) {
    std::filesystem::create_directories(dir_ / dir);
  }
  // XDG_RUNTIME_DIR is required to be accessible to its owner alone, whatever the umask made of
  // the new folder.
  chmod((dir_ / "run").c_str(), 0700);
  start_bus();
  start_keyring();
  wait_for_login_collection();
  // Replaces any inherited address, and must come before process_bus_guid(), which makes GLib
  // connect.
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  if (process_bus_guid() != guid_of(address_)) {
    throw std::runtime_error(
        "this test process already talks to another session bus; run the credential tests "
        "before anything else connects to one");
  }
}

SecretService::~SecretService() {
  // The keyring first, so that it never outlives its bus; Child ends each by its pid.
  keyring_.reset();
  bus_.reset();
}

void SecretService::start_bus() {
  const auto config = dir_ / "bus.conf";
  // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the daemon reads it.
  std::ofstream(config) << bus_config(dir_ / "bus");
  // In the foreground, so that it stays the child the kernel kills should this process die.
  bus_ = std::make_unique<Child>(kDbusDaemon, ProcessOptions({"--config-file=" + config.string(),
                                                              "--nofork", "--print-address=1"}));
  // The printed address doubles as the ready signal, so no polling is needed here.
  const auto line = bus_->read_line(std::chrono::seconds(10));
  if (!line || line->find("unix:") != 0) {
    // Killed first, so that wait() need not sit out its time-out before handing over the error
    // output.
    bus_->send(SIGKILL);
    const Finished end = bus_->wait(std::chrono::seconds(5));
    throw std::runtime_error("dbus-daemon did not start: " + end.err);
  }
  address_ = *line;
}

// Needs address_, so start_bus() must have run. The XDG folders are set besides HOME because
// inherited values would take precedence over it and lead to the user's own files. Without the
// display variables the daemon has no desktop to open a prompt on.
ProcessOptions SecretService::daemon_options(std::vector<std::string> args) const {
  const auto home = dir_ / "home";
  return ProcessOptions(std::move(args), {{"DBUS_SESSION_BUS_ADDRESS", address_},
                                          {"HOME", home.string()},
                                          {"XDG_DATA_HOME", (home / ".local/share").string()},
                                          {"XDG_CONFIG_HOME", (home / ".config").string()},
                                          {"XDG_CACHE_HOME", (home / ".cache").string()},
                                          {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                                          {"DISPLAY", std::nullopt},
                                          {"WAYLAND_DISPLAY", std::nullopt}});
}

void SecretService::start_keyring() {
  // --unlock reads the login keyring's password from standard input up to its end, and
  // creates the keyring with it the first time; the login keyring is the default collection.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The view's length leaves out the terminating zero, so exactly the password's characters are
  // sent, without a newline.
  const std::string_view password = kKeyringPassword;
  const bool written =
      write(fds[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
  close(fds[1]);
  // In the foreground, as the bus.
  ProcessOptions options = daemon_options({"--foreground", "--components=secrets", "--unlock"});
  options.fds.push_back({STDIN_FILENO, fds[0]});
  keyring_ = std::make_unique<Child>(kKeyring, options);
  close(fds[0]);
  // Thrown only after both pipe ends are closed, so no descriptor is left open; the child is
  // already owned by keyring_.
  if (!written) throw std::runtime_error("cannot hand the keyring its password");
}

void SecretService::wait_for_login_collection() {
  const ProcessOptions options(
      {"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
       "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
      {{"DBUS_SESSION_BUS_ADDRESS", address_}});
  std::string last;
  // The pauses alone add up to 10 s (200 times 50 ms); the time of the dbus-send runs comes on
  // top.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const Finished reply = run(kDbusSend, options, std::chrono::seconds(5));
    // A successful exit is not enough: ReadAlias answers "/" while the alias names no collection,
    // so the login path itself must appear.
    if (reply.exit_code == 0 && reply.out.find("/collection/login") != std::string::npos) return;
    last = reply.out + reply.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  keyring_->send(SIGKILL);
  const Finished end = keyring_->wait(std::chrono::seconds(5));
  throw std::runtime_error("gnome-keyring-daemon did not offer its login keyring: " + last + "; " +
                           end.err);
}

Finished SecretService::secret_tool(const std::vector<std::string>& args,
                                    std::string_view input) const {
  // Without input the child still gets a pipe, already at its end, so it cannot wait for more.
  return run_with_input(kSecretTool, ProcessOptions(args, {{"DBUS_SESSION_BUS_ADDRESS", address_}}),
                        input, std::chrono::seconds(20));
}

// The object paths quoted in dbus-send's printed reply.
std::vector<std::string> object_paths(const std::string& reply) {
  std::vector<std::string> paths;
  const std::string mark = "object path \"";
  // In `   object path "/a/b"` the mark is found at 3 and is 13 long, so the path starts at 16 and
  // runs to the quote at 20. Searching on from at + 1 finds the next path.
  for (auto at = reply.find(mark); at != std::string::npos; at = reply.find(mark, at + 1)) {
    const auto start = at + mark.size();
    paths.push_back(reply.substr(start, reply.find('"', start) - start));
  }
  return paths;
}

std::vector<std::string> SecretService::api_key_items_in_default_collection() const {
  const ProcessOptions::Env env = {{"DBUS_SESSION_BUS_ADDRESS", address_}};
  const auto call = [&](const std::string& path, const std::vector<std::string>& method) {
    std::vector<std::string> args = {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                     path};
    args.insert(args.end(), method.begin(), method.end());
    const Finished reply = run(kDbusSend, ProcessOptions(args, env), std::chrono::seconds(10));
    if (reply.exit_code != 0) throw std::runtime_error("dbus-send failed: " + reply.err);
    return object_paths(reply.out);
  };
  const auto alias = call("/org/freedesktop/secrets",
                          {"org.freedesktop.Secret.Service.ReadAlias", "string:default"});
  if (alias.size() != 1) throw std::runtime_error("no default collection");
  // dbus-send reads the list after the two types as alternating keys and values. Asking the
  // collection, not the whole service, leaves out items stored elsewhere.
  return call(alias[0], {"org.freedesktop.Secret.Collection.SearchItems",
                         std::string("dict:string:string:service,") + sync::kCredentialService +
                             ",account," + sync::kCredentialAccount});
}

std::optional<std::string> SecretService::lookup_api_key() const {
  // Storing, clearing and searching use this same attribute pair; changing it in one place would
  // make them address different items.
  const Finished found = secret_tool(
      {"lookup", "service", sync::kCredentialService, "account", sync::kCredentialAccount});
  if (found.exit_code == 0) return found.out;
  // secret-tool answers 1 both for no item and for a failure; only a failure says why.
  if (found.exit_code == 1 && found.err.empty()) return std::nullopt;
  // Also reached when the tool was killed at its time-out, as the exit code is then -1.
  throw std::runtime_error("secret-tool lookup failed: " + found.err);
}

void SecretService::store_api_key_raw(std::string_view value) const {
  // secret-tool takes the secret from standard input and replaces an item that has the same
  // attributes, so repeated calls leave one item.
  const Finished stored =
      secret_tool({"store", "--label=test item", "service", sync::kCredentialService, "account",
                   sync::kCredentialAccount},
                  value);
  if (stored.exit_code != 0) throw std::runtime_error("secret-tool store failed: " + stored.err);
}

void SecretService::clear_api_key() const {
  const Finished cleared = secret_tool(
      {"clear", "service", sync::kCredentialService, "account", sync::kCredentialAccount});
  // As with lookup, 1 without a message means there was no item.
  if (cleared.exit_code != 0 && !(cleared.exit_code == 1 && cleared.err.empty())) {
    throw std::runtime_error("secret-tool clear failed: " + cleared.err);
  }
}

}  // namespace qv::test

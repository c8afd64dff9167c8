/*
 * Turns configurations, filter states, lists and the running record into small files and back. The
 * save methods serialize to text and pass it to write(); the load methods take bytes from read()
 * and decode them. Both work through the one folder descriptor that the constructor opens and
 * checks. If the constructor fails, that descriptor stays -1, so writes and removals return a
 * failure and loads come back empty.
 */
#include "tunneld/store.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tessel::tunneld {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxFile = kMaxLine; // any file the service writes is smaller than a request line

// Reads errno at the moment of the call, so it has to run before any cleanup call that could
// overwrite it.
std::string errnoText(const std::string &what) { return what + ": " + std::strerror(errno); }

// For "/var/lib/x" the loop makes "/var" and "/var/lib" with 0755, then "/var/lib/x" with 0700.
// With a trailing slash the last part is made 0755 as well, and the constructor's fchmod tightens
// it.
Failure makeFolders(const std::string &folder) {
  // Parents as needed (0755), the folder itself 0700.
  for (std::size_t at = 1; at != std::string::npos && at < folder.size();) {
    at = folder.find('/', at);
    const std::string part = folder.substr(0, at);
    // An existing entry is accepted whatever its type; a plain file in the folder's place is
    // caught by O_DIRECTORY in the constructor's open.
    if (::mkdir(part.c_str(), at == std::string::npos ? 0700 : 0755) != 0 && errno != EEXIST)
      return {errnoText("cannot make " + part)};
    if (at != std::string::npos) ++at;
  }
  return {};
}

// filterUids() parses this form back, so a change here has to be matched there.
std::string uidName(const char *kind, uid_t uid, const char *ext) {
  return std::string(kind) + "-" + std::to_string(uid) + ext;
}

} // namespace

StateStore::StateStore(const std::string &folder, Failure &failure) {
  if (folder.empty() || folder.front() != '/') {
    failure = {"the state folder must be an absolute path"};
    return;
  }
  if (auto f = makeFolders(folder)) {
    failure = f;
    return;
  }
  dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    failure = {errnoText("cannot open the state folder " + folder)};
    return;
  }
  struct stat st {};
  // Checked on the open descriptor rather than the path, so the folder examined is the one used
  // afterwards.
  if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid()) {
    failure = {"the state folder " + folder + " is not this service's own"};
    ::close(dir);
    dir = -1;
    return;
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir, 0700) != 0) {
    failure = {errnoText("cannot make the state folder 0700")};
    ::close(dir);
    dir = -1;
  }
}

StateStore::~StateStore() {
  if (dir >= 0) ::close(dir);
}

Failure StateStore::write(const std::string &name, std::string_view bytes) {
  if (dir < 0) return {"no state folder"};
  std::random_device random;
  // Saving "filter-1000.json" gives a name like ".filter-1000.json.12345.tmp"; the leading dot
  // keeps filterUids() from matching it, and removeTemporaries() recognizes the form.
  const std::string temp = "." + name + "." + std::to_string(random()) + ".tmp";
  // O_EXCL makes a name that already exists a failure instead of writing into someone else's file,
  // and 0600 applies from creation, before any byte is written.
  const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {errnoText("cannot write " + name)};
  std::size_t done = 0;
  // A write may take only part of the bytes, so the loop continues from `done`; an interrupted
  // call is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before close and unlinkat, which may change errno.
      Failure f{errnoText("cannot write " + name)};
      ::close(fd);
      ::unlinkat(dir, temp.c_str(), 0);
      return f;
    }
    done += std::size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (::fsync(fd) != 0) {
    Failure f{errnoText("cannot sync " + name)};
    ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);
    return f;
  }
  ::close(fd);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    Failure f{errnoText("cannot put " + name + " in place")};
    ::unlinkat(dir, temp.c_str(), 0);
    return f;
  }
  ::fsync(dir);
  return {};
}

// An empty file gives an empty string, while nullopt stands for a missing, oversized, non-regular
// or unreadable one.
std::optional<std::string> StateStore::read(const std::string &name, std::size_t cap) const {
  if (dir < 0) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the regular-file
  // check then turns it away.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // The size is compared with the cap before the buffer is allocated.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::size_t(st.st_size) <= cap) {
    std::string bytes(std::size_t(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // Reaching the end early means the file shrank after fstat; `done` then falls short and
      // nothing is returned, rather than a string padded with zero bytes.
      if (n <= 0) break;
      done += std::size_t(n);
    }
    if (done == bytes.size()) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

Failure StateStore::remove(const std::string &name) {
  if (dir < 0) return {"no state folder"};
  // A file that is already gone counts as removed, so clearing twice succeeds.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return {errnoText("cannot remove " + name)};
  ::fsync(dir);
  return {};
}

Failure StateStore::saveConfiguration(uid_t uid, const TunnelConfiguration &c) {
  // The replace handler substitutes invalid UTF-8 in a string; the default handler would throw
  // from dump().
  return write(uidName("config", uid, ".json"), toJson(c).dump(-1, ' ', false, json::error_handler_t::replace));
}

std::optional<TunnelConfiguration> StateStore::loadConfiguration(uid_t uid) const {
  const auto bytes = read(uidName("config", uid, ".json"), kMaxFile);
  if (!bytes) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value, which is tested below.
  const json j = json::parse(*bytes, nullptr, false);
  std::string why;
  return j.is_discarded() ? std::nullopt : configurationFromJson(j, why);
}

Failure StateStore::saveFilter(uid_t uid, const FilterState &s) {
  return write(uidName("filter", uid, ".json"), toJson(s).dump(-1, ' ', false, json::error_handler_t::replace));
}

std::optional<FilterState> StateStore::loadFilter(uid_t uid) const {
  const auto bytes = read(uidName("filter", uid, ".json"), kMaxFile);
  if (!bytes) return std::nullopt;
  const json j = json::parse(*bytes, nullptr, false);
  std::string why;
  return j.is_discarded() ? std::nullopt : filterStateFromJson(j, why);
}

std::vector<uid_t> StateStore::filterUids() const {
  std::vector<uid_t> out;
  if (dir < 0) return out;
  // Opens the folder afresh because closedir() closes the descriptor it was given, and a duplicate
  // of `dir` would share its read position between scans.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR *d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return out;
  }
  while (const dirent *e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (!n.starts_with("filter-") || !n.ends_with(".json")) continue;
    // 7 is the length of "filter-" and 12 adds the 5 of ".json": "filter-1000.json" has 16
    // characters, so 4 are taken from position 7, "1000".
    const std::string_view digits = n.substr(7, n.size() - 12);
    // A leading zero is refused because "filter-007.json" is not the name uidName() gives uid 7.
    // Ten digits at most keep the value far from overflowing 64 bits.
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) continue;
    std::uint64_t v = 0;
    bool ok = true;
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      v = v * 10 + std::uint64_t(c - '0');
    }
    // The top 32-bit value is left out, since uid_t(-1) means "no user" to system calls.
    if (ok && v <= 0xfffffffeu) out.push_back(static_cast<uid_t>(v));
  }
  ::closedir(d);
  return out;
}

void StateStore::removeTemporaries() {
  if (dir < 0) return;
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR *d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  // Names are gathered first and deleted after the scan, so the folder does not change while
  // readdir() walks it.
  std::vector<std::string> names;
  while (const dirent *e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    // The form write() gives them: "." NAME "." NUMBER ".tmp".
    if (n.size() > 5 && n.front() == '.' && n.ends_with(".tmp") && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto &n : names) ::unlinkat(dir, n.c_str(), 0);
  if (!names.empty()) ::fsync(dir);
}

Failure StateStore::saveLists(uid_t uid, const Lists &lists) {
  // If the ranges cannot be written, the addresses file is left untouched.
  if (auto f = write(uidName("ranges", uid, ".txt"), listText(lists.ranges))) return f;
  return write(uidName("addresses", uid, ".txt"), listText(lists.addresses));
}

Lists StateStore::loadLists(uid_t uid) const {
  Lists lists;
  // Both lists share one allowance of kMaxPrefixes: the ranges are read first, and the addresses
  // get what they leave. A ranges file that is absent or does not parse uses up none of it.
  std::size_t room = kMaxPrefixes;
  if (const auto r = read(uidName("ranges", uid, ".txt"), kMaxFile))
    if (auto p = parseListText(*r, room)) {
      lists.ranges = std::move(*p);
      room -= lists.ranges.size();
    }
  if (const auto a = read(uidName("addresses", uid, ".txt"), kMaxFile))
    if (auto p = parseListText(*a, room)) lists.addresses = std::move(*p);
  return lists;
}

Failure StateStore::saveRunning(const RunningRecord &r) {
  json j = {{"uid", r.uid}, {"up", true}};
  // The key is written only when exclusions are set, so an empty list is stored as [] and loads as
  // an empty list, distinct from nullopt.
  if (r.exclusions) {
    json list = json::array();
    for (const auto &p : *r.exclusions) list.push_back(toString(p));
    j["exclusions"] = std::move(list);
  }
  return write("running.json", j.dump());
}

std::optional<RunningRecord> StateStore::loadRunning() const {
  const auto bytes = read("running.json", kMaxFile);
  if (!bytes) return std::nullopt;
  const json j = json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto uid = j.find("uid");
  const auto up = j.find("up");
  // The uid is compared as 64 bits before it is narrowed; otherwise 4294967296 would turn into 0,
  // root's uid. Negative and fractional numbers fail the unsigned test.
  if (uid == j.end() || !uid->is_number_unsigned() || uid->get<std::uint64_t>() > 0xfffffffeu || up == j.end() ||
      !up->is_boolean() || !up->get<bool>())
    return std::nullopt;
  RunningRecord r;
  r.uid = static_cast<uid_t>(uid->get<std::uint64_t>());
  // A missing or non-array value leaves the exclusions at nullopt; inside an array, entries that
  // are not strings or do not parse are skipped and the rest kept.
  if (const auto ex = j.find("exclusions"); ex != j.end() && ex->is_array()) {
    std::vector<Prefix4> list;
    for (const auto &e : *ex)
      if (const auto p = e.is_string() ? parsePrefix4(e.get_ref<const std::string &>()) : std::nullopt)
        list.push_back(*p);
    r.exclusions = std::move(list);
  }
  return r;
}

Failure StateStore::clearRunning() { return remove("running.json"); }

} // namespace tessel::tunneld

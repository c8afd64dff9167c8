/*
 * Lists a bundle folder as sorted entries, writes them as a JSON manifest and signs those exact
 * bytes with Ed25519; the reverse steps read, parse and verify such a pair. signBundle drives the
 * signing side from walk through manifestJson and sign to writeIfChanged. The reading side is a
 * set of separate steps for the caller to combine: readSignatureFile, strictBase64, verifyEd25519,
 * parseManifest. Inside the bundle, files are reached through open folder descriptors and never
 * through a link. A Refusal carries the reason for a failure, and an empty one means success.
 */
#include "shared/bundlemanifest.h"

#include "shared/sha256.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::codesign {

namespace {

// The bundle folder is depth 0, so a folder 64 levels down is still listed and one at 65 is
// refused. This bounds both the recursion and the descriptors held, since each level keeps its
// folder open while its children are walked.
constexpr int kMaxDepth = 64;
constexpr int kMaxLinkExpansions = 40;

QString q(const std::string &s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Sole owner of a descriptor, closed at scope end; copying is deleted so that it cannot be closed
// twice. A negative value means no descriptor, which lets a failed open be passed straight in and
// tested afterwards.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUtf8(const std::string &s) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) len = 1, cp = c;
    else if ((c & 0xe0) == 0xc0) len = 2, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) len = 3, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) len = 4, cp = c & 0x07;
    else return false;
    // A sequence cut off by the end of the string is refused here, before its missing bytes would
    // be read.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
    // decodes to 0 with length 2, below 0x80, so it is refused as overlong; ED A0 80 decodes to
    // 0xD800 and falls to the surrogate test.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

bool hasControl(const std::string &s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // for values below 0x20 without this cast.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// Empty parts are kept: "a//b" gives "a", "", "b", and an empty string gives one empty part.
// normalPath relies on this to notice doubled, leading and trailing slashes.
std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = s.find('/', from);
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string> &parts) {
  std::string out;
  for (const std::string &p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Binary search, so the entries must be in the byte order of their paths, as walk sorts them. The
// pointer refers into the vector and lasts only as long as its elements stay in place.
const Entry *find(const std::vector<Entry> &sorted, const std::string &path) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), path,
                                   [](const Entry &e, const std::string &p) { return e.path < p; });
  return it != sorted.end() && it->path == path ? &*it : nullptr;
}

// Follows the link through the bundle's own entries, as the kernel would walk the target: every
// component that is a link in the tree is replaced by its target before the next one is taken.
bool resolvesInside(const std::vector<Entry> &sorted, const Entry &link) {
  // A link's target is relative to the folder that holds it, so the walk starts there. For a link
  // "a/b/l" it starts at a/b: the target "../../x" ends at x in the bundle root, while
  // "../../../x" steps above the root and is refused.
  std::vector<std::string> at = split(link.path);
  at.pop_back();
  const std::vector<std::string> first = split(link.target);
  std::deque<std::string> rest(first.begin(), first.end());
  int expansions = 0;
  while (!rest.empty()) {
    const std::string c = rest.front();
    rest.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(c);
    // A component with no entry of its own is kept as a plain name, so a link to something absent
    // is accepted as long as its path stays inside.
    const Entry *e = find(sorted, join(at));
    if (e && e->type == Entry::Type::Link) {
      // Links that lead to each other would otherwise be expanded for ever; the 41st expansion
      // ends the walk with a refusal.
      if (++expansions > kMaxLinkExpansions) return false;
      at.pop_back();
      const std::vector<std::string> more = split(e->target);
      // The target's parts go ahead of what is left, so a later ".." applies to where the link
      // leads. With l -> a/b, the path "l/../x" becomes a/x, not x.
      rest.insert(rest.begin(), more.begin(), more.end());
    }
  }
  return true;
}

// Tells whether the object that was opened is the one examined by name before, by device, inode
// and file type. Permissions and size are not compared here.
bool sameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// The rules every entry other than a link obeys; links carry no bits of their own.
Refusal badBits(const struct stat &st, const QString &what) {
  // Permission bits are tested one by one, so 0755 passes while 0775 is refused for its group
  // write bit.
  if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) return QStringLiteral("set-uid, set-gid or sticky bit: %1").arg(what);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return QStringLiteral("group- or world-writable: %1").arg(what);
  return std::nullopt;
}

// One walk's state, borrowed from the caller: folder lists names and hands each to entry, which
// calls folder again for a subfolder. Entries are appended in the order the directory gives them,
// and walk sorts them afterwards. The buffer is reused for hashing every file.
struct Walker {
  std::vector<Entry> &out;
  std::vector<char> &buffer;
  const std::function<bool(const Entry &)> &hash;

  Refusal folder(int dfd, const std::string &prefix, int depth) {
    if (depth > kMaxDepth) return QStringLiteral("too deeply nested: %1").arg(q(prefix));
    std::vector<std::string> names;
    {
      // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
      // duplicate; dfd must stay open for the fstatat and openat calls made per name. Names are
      // collected first, so no directory stream stays open during the recursion.
      const int copy = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
      DIR *dir = copy < 0 ? nullptr : ::fdopendir(copy);
      if (!dir) {
        if (copy >= 0) ::close(copy);
        return QStringLiteral("cannot list: %1").arg(prefix.empty() ? QStringLiteral(".") : q(prefix));
      }
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // is cleared again after each name because storing the name may change it.
      errno = 0;
      while (const dirent *e = ::readdir(dir)) {
        const std::string n(e->d_name);
        if (n != "." && n != "..") names.push_back(n);
        errno = 0;
      }
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return QStringLiteral("cannot list: %1").arg(q(prefix));
    }
    for (const std::string &name : names) {
      const std::string rel = prefix.empty() ? name : prefix + '/' + name;
      if (!validUtf8(rel) || hasControl(rel))
        return QStringLiteral("name not in normal form: %1").arg(QString::fromUtf8(rel.data(), qsizetype(rel.size())));
      // The manifest cannot contain its own hash, nor that of a signature made over it. Only these
      // two exact paths are skipped: their folder, and anything else put in it, is listed like the
      // rest.
      if (rel == kManifest || rel == kSignature) continue;
      if (auto r = entry(dfd, name, rel, depth)) return r;
    }
    return std::nullopt;
  }

  Refusal entry(int dfd, const std::string &name, const std::string &rel, int depth) {
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return QStringLiteral("cannot read: %1").arg(q(rel));
    Entry e;
    e.path = rel;
    e.mode = st.st_mode & 0777;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    if (S_ISLNK(st.st_mode)) {
      e.type = Entry::Type::Link;
      // st_size is the target's length where the file system reports it; one byte more shows truncation.
      std::string target(st.st_size > 0 ? std::size_t(st.st_size) + 1 : std::size_t(4097), '\0');
      // readlinkat cuts a long target silently and adds no terminator. With a reported length of
      // 10 the buffer holds 11 bytes: a result of 10 is complete, while 11 means the target may
      // have been cut and is refused.
      const ssize_t n = ::readlinkat(dfd, name.c_str(), target.data(), target.size());
      if (n < 0 || std::size_t(n) >= target.size()) return QStringLiteral("cannot read the link: %1").arg(q(rel));
      target.resize(std::size_t(n));
      if (target.empty() || !validUtf8(target) || hasControl(target))
        return QStringLiteral("link target not in normal form: %1").arg(q(rel));
      if (target.front() == '/') return QStringLiteral("link with an absolute target: %1").arg(q(rel));
      e.target = std::move(target);
      out.push_back(std::move(e));
      return std::nullopt;
    }
    if (auto r = badBits(st, q(rel))) return r;
    if (S_ISDIR(st.st_mode)) {
      e.type = Entry::Type::Dir;
      out.push_back(std::move(e));
      // The name may come to mean something else between fstatat and this open. O_NOFOLLOW refuses
      // a link put in its place, and the comparison with the first stat refuses a different
      // folder.
      const Fd sub(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat fst {};
      if (!sub || ::fstat(sub.get(), &fst) != 0 || !sameFile(st, fst))
        return QStringLiteral("changed while read: %1").arg(q(rel));
      return folder(sub.get(), rel, depth + 1);
    }
    if (!S_ISREG(st.st_mode)) return QStringLiteral("special file (device, fifo or socket): %1").arg(q(rel));
    e.type = Entry::Type::File;
    e.size = std::uint64_t(st.st_size);
    // Without a callback every file is hashed. When the callback returns false the file is not
    // opened and its sha256 stays empty; the callback can decide by path, mode, size, device and
    // inode, which are already filled in.
    if (!hash || hash(e)) {
      // O_NONBLOCK: a fifo swapped in after the lstat must not block the open.
      const Fd fd(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat fst {};
      // Size is compared as well as identity, so a file that grew or shrank since fstatat is
      // refused instead of being recorded with a size that does not fit its hash.
      if (!fd || ::fstat(fd.get(), &fst) != 0 || !sameFile(st, fst) || !S_ISREG(fst.st_mode) ||
          fst.st_size != st.st_size)
        return QStringLiteral("changed while read: %1").arg(q(rel));
      const auto d = sha256::ofDescriptor(fd.get(), buffer);
      if (!d) return QStringLiteral("cannot read: %1").arg(q(rel));
      const QByteArray hex = sha256::toHex(*d);
      e.sha256.assign(hex.constData(), std::size_t(hex.size()));
    }
    out.push_back(std::move(e));
    return std::nullopt;
  }
};

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

enum class ReadFailure { Missing, Unreadable, TooLarge };

std::variant<QByteArray, ReadFailure> readLimited(int dfd, const char *name) {
  const Fd fd(::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A link under this name makes the open fail with ELOOP, so it is reported as unreadable, not as
  // missing.
  if (!fd) return errno == ENOENT ? ReadFailure::Missing : ReadFailure::Unreadable;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadFailure::Unreadable;
  // The size reported here spares reading a file that is plainly too large; the check in the loop
  // covers one that grows while it is read.
  if (st.st_size > kMaxFile) return ReadFailure::TooLarge;
  QByteArray out;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadFailure::Unreadable;
    }
    out.append(chunk, n);
    if (out.size() > kMaxFile) return ReadFailure::TooLarge;
  }
  return out;
}

std::optional<QByteArray> readSmall(int dfd, const char *name) {
  auto r = readLimited(dfd, name);
  if (auto *bytes = std::get_if<QByteArray>(&r)) return std::move(*bytes);
  return std::nullopt;
}

Refusal writeIfChanged(int dfd, const char *name, const QByteArray &bytes) {
  // A missing, unreadable or oversized file gives no value, which equals no bytes, not even empty
  // ones, so it is written anew. Equal content leaves the file untouched.
  if (readSmall(dfd, name) == bytes) return std::nullopt;
  // The temporary file lies in the same folder, so the final renameat swaps it in as one step and
  // a reader sees either the old content or the new. A leftover from an interrupted run is removed
  // first, since O_EXCL would fail on it.
  const std::string tmp = std::string(".") + name + ".tmp";
  ::unlinkat(dfd, tmp.c_str(), 0);
  const int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return QStringLiteral("cannot write %1: %2")
        .arg(QString::fromLatin1(name), QString::fromLocal8Bit(std::strerror(errno)));
  qsizetype done = 0;
  // The mode given to openat is reduced by the umask: under 077 the file would end up 0600 and be
  // unreadable to other users.
  bool ok = ::fchmod(fd, 0644) == 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    // A write that takes no bytes counts as a failure, as repeating it could loop for ever.
    ok = n > 0;
    if (ok) done += n;
  }
  const int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::renameat(dfd, tmp.c_str(), dfd, name) != 0) {
    const int e = ok ? errno : err;
    ::unlinkat(dfd, tmp.c_str(), 0);
    return QStringLiteral("cannot write %1: %2")
        .arg(QString::fromLatin1(name), QString::fromLocal8Bit(std::strerror(e)));
  }
  return std::nullopt;
}

// Opens (making it, 0755, when missing) the folder `name` under dfd, never through a link.
int openFolder(int dfd, const char *name) {
  // Only a folder made here gets its mode set, past the umask. An existing one keeps its bits, and
  // walk refuses it later if group or others may write to it. The caller owns the descriptor
  // returned, or gets -1.
  if (::mkdirat(dfd, name, 0755) == 0) {
    const int fd = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) ::fchmod(fd, 0755);
    return fd;
  }
  if (errno != EEXIST) return -1;
  return ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

// These words go into the manifest, and parseManifest accepts exactly the same three; a change
// here must be made there too.
const char *typeName(Entry::Type t) {
  switch (t) {
  case Entry::Type::File: return "file";
  case Entry::Type::Dir: return "dir";
  case Entry::Type::Link: return "link";
  }
  return "?";
}

// Appends the bundle's entries to out, which may already hold others. On a refusal the entries
// gathered so far stay in out, possibly unsorted, so the caller must not use them.
Refusal walk(const QString &bundle, std::vector<Entry> &out, std::vector<char> &buffer,
             const std::function<bool(const Entry &)> &hash) {
  const QByteArray path = QFile::encodeName(bundle);
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0) return QStringLiteral("bundle missing");
  if (S_ISLNK(st.st_mode)) return QStringLiteral("bundle is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return QStringLiteral("bundle is not a folder");
  if (auto r = badBits(st, QStringLiteral("the bundle folder"))) return r;
  const Fd root(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat fst {};
  if (!root || ::fstat(root.get(), &fst) != 0 || !sameFile(st, fst))
    return QStringLiteral("changed while read: the bundle folder");
  const std::size_t from = out.size();
  Walker w{out, buffer, hash};
  if (auto r = w.folder(root.get(), std::string(), 0)) return r;
  // Only the newly added part is sorted, by bytes. As '.' comes before '/', the order is "a",
  // "a.b", "a/b": a folder's children need not follow it directly.
  std::sort(out.begin() + std::ptrdiff_t(from), out.end(),
            [](const Entry &a, const Entry &b) { return a.path < b.path; });
  // Links are checked once the whole tree is known, because one may lead through another that was
  // listed later.
  const std::vector<Entry> mine(out.begin() + std::ptrdiff_t(from), out.end());
  for (const Entry &e : mine)
    if (e.type == Entry::Type::Link && !resolvesInside(mine, e))
      return QStringLiteral("link leads outside the bundle: %1").arg(q(e.path));
  return std::nullopt;
}

// Accepts only a relative path with plain components: "Contents/x" passes, while "/a", "a/",
// "a//b" and "../a" each yield an empty or dotted part and fail. It does not check for valid
// UTF-8.
bool normalPath(const std::string &path) {
  if (path.empty() || hasControl(path)) return false;
  for (const std::string &c : split(path))
    if (c.empty() || c == "." || c == "..") return false;
  return true;
}

QByteArray manifestJson(const std::vector<Entry> &entries, const QString &team) {
  // ordered_json keeps members in the order they are added, so equal entries in equal order give
  // identical bytes. That matters because the signature covers this text. Modes become decimal
  // numbers: 0755 is written as 493.
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const Entry &e : entries) {
    nlohmann::ordered_json j{{"path", e.path}, {"type", typeName(e.type)}, {"mode", e.mode}};
    if (e.type == Entry::Type::File) {
      j["size"] = e.size;
      j["sha256"] = e.sha256;
    } else if (e.type == Entry::Type::Link) {
      j["target"] = e.target;
    }
    files.push_back(std::move(j));
  }
  const nlohmann::ordered_json m{
      {"identifier", kIdentifier}, {"team", team.toStdString()}, {"files", std::move(files)}};
  // Compact output; the replace handler substitutes U+FFFD for invalid UTF-8 where the default
  // would throw.
  const std::string text = m.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return QByteArray(text.data(), qsizetype(text.size()));
}

// Checks structure and member types only: it verifies no signature and takes paths and their order
// as they come, with normalPath there as a separate check. The first problem ends the parse with a
// message, so no partial manifest is returned.
std::variant<Manifest, QString> parseManifest(const QByteArray &json) {
  const nlohmann::json j = nlohmann::json::parse(json.constData(), json.constData() + json.size(), nullptr, false);
  if (j.is_discarded()) return QStringLiteral("manifest is not JSON");
  const auto wrong = [](const QString &what) {
    return QStringLiteral("manifest has wrong member types: %1").arg(what);
  };
  const auto exactly = [](const nlohmann::json &o, std::initializer_list<const char *> keys) {
    // An equal member count with every expected key present leaves no room for an extra one, so
    // unknown members are refused as well as missing ones.
    if (!o.is_object() || o.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](const char *k) { return o.contains(k); });
  };
  if (!exactly(j, {"identifier", "team", "files"}) || !j["identifier"].is_string() || !j["team"].is_string() ||
      !j["files"].is_array())
    return wrong(QStringLiteral("the top level"));
  Manifest m;
  m.identifier = q(j["identifier"].get<std::string>());
  m.team = q(j["team"].get<std::string>());
  m.entries.reserve(j["files"].size());
  std::size_t index = 0;
  for (const nlohmann::json &f : j["files"]) {
    const QString at = QStringLiteral("entry %1").arg(index++);
    if (!f.is_object() || !f.contains("type") || !f["type"].is_string()) return wrong(at);
    const std::string type = f["type"].get<std::string>();
    Entry e;
    if (type == "file") {
      // The unsigned test refuses both -1 and 12.0 as a size, which makes the conversion to uint64
      // below exact.
      if (!exactly(f, {"path", "type", "mode", "size", "sha256"}) || !f["size"].is_number_unsigned() ||
          !f["sha256"].is_string())
        return wrong(at);
      e.type = Entry::Type::File;
      e.size = f["size"].get<std::uint64_t>();
      e.sha256 = f["sha256"].get<std::string>();
      const bool hex = e.sha256.size() == 64 && std::all_of(e.sha256.begin(), e.sha256.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
      if (!hex) return wrong(at);
    } else if (type == "dir") {
      if (!exactly(f, {"path", "type", "mode"})) return wrong(at);
      e.type = Entry::Type::Dir;
    } else if (type == "link") {
      if (!exactly(f, {"path", "type", "mode", "target"}) || !f["target"].is_string()) return wrong(at);
      e.type = Entry::Type::Link;
      e.target = f["target"].get<std::string>();
    } else {
      return QStringLiteral("manifest has an unknown entry type: %1").arg(q(type));
    }
    // These checks are common to the three types. Each branch has already run exactly, so both
    // keys exist, which operator[] on a const object requires. The limit 0777 is 511 in decimal:
    // 493 passes, 512 is refused.
    if (!f["path"].is_string() || !f["mode"].is_number_unsigned() || f["mode"].get<std::uint64_t>() > 0777)
      return wrong(at);
    e.path = f["path"].get<std::string>();
    e.mode = unsigned(f["mode"].get<std::uint64_t>());
    m.entries.push_back(std::move(e));
  }
  return m;
}

std::variant<QByteArray, QString> readSignatureFile(const QString &bundle, bool manifest, const QString &what) {
  const QByteArray path = QFile::encodeName(bundle);
  const Fd root(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // O_NOFOLLOW guards only the last component of a path, so each folder is opened on its own. A
  // failed open passes -1 down the chain, and whichever level failed, the answer is "missing".
  const Fd contents(root ? ::openat(root.get(), "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
  const Fd folder(contents ? ::openat(contents.get(), "_CodeSignature", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                           : -1);
  if (!folder) return QStringLiteral("%1 missing").arg(what);
  auto r = readLimited(folder.get(), manifest ? "manifest.json" : "manifest.sig");
  if (auto *bytes = std::get_if<QByteArray>(&r)) return std::move(*bytes);
  switch (std::get<ReadFailure>(r)) {
  case ReadFailure::Missing: return QStringLiteral("%1 missing").arg(what);
  case ReadFailure::TooLarge: return QStringLiteral("%1 over 8 MiB").arg(what);
  case ReadFailure::Unreadable: break;
  }
  return QStringLiteral("%1 unreadable").arg(what);
}

QByteArray signatureJson(const QString &team, const QByteArray &signature) {
  const nlohmann::ordered_json s{
      {"alg", kAlgorithm}, {"keyId", team.toStdString()}, {"sig", signature.toBase64().toStdString()}};
  const std::string text = s.dump();
  return QByteArray(text.data(), qsizetype(text.size()));
}

// Accepts one spelling for each byte sequence: "QQ==" is the text for the single byte "A", while
// "QR==" sets bits that carry no data and is refused. Empty text, line breaks and missing padding
// are refused too.
std::optional<QByteArray> strictBase64(const std::string &text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  if (text.empty() || text.size() % 4 != 0 || text.find_first_not_of(kAlphabet) != std::string::npos)
    return std::nullopt;
  const QByteArray in(text.data(), qsizetype(text.size()));
  auto decoded = QByteArray::fromBase64Encoding(in, QByteArray::AbortOnBase64DecodingErrors);
  // Canonical only: the one text that encodes these bytes (padding in place, unused bits zero).
  if (!decoded || decoded.decoded.toBase64() != in) return std::nullopt;
  return decoded.decoded;
}

std::optional<PublicKey> publicKeyFromHex(const QString &hex) {
  if (hex.size() != 64) return std::nullopt;
  // Digits are checked first because fromHex skips characters it does not know instead of failing.
  for (const QChar c : hex)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return std::nullopt;
  const QByteArray raw = QByteArray::fromHex(hex.toLatin1());
  if (raw.size() != 32) return std::nullopt;
  PublicKey k{};
  std::memcpy(k.data(), raw.constData(), k.size());
  return k;
}

bool verifyEd25519(const PublicKey &key, const QByteArray &message, const QByteArray &signature) {
  if (signature.size() != 64) return false;
  const Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  const MdCtx ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing and takes the whole message in one
  // call.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; 0 is a mismatch and other values are errors, so the result must not be
  // used as a plain boolean.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                          std::size_t(signature.size()), reinterpret_cast<const unsigned char *>(message.constData()),
                          std::size_t(message.size())) == 1;
}

// ---- signing key ----

std::variant<SigningKey, QString> SigningKey::fromPem(const QString &path) {
  const QByteArray p = QFile::encodeName(path);
  FILE *f = std::fopen(p.constData(), "rb");
  if (!f) return QStringLiteral("cannot read the key %1").arg(path);
  // With no callback given, OpenSSL's default one asks on the terminal for the passphrase of an
  // encrypted key, so this call can wait for input.
  EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!k) return QStringLiteral("not a PEM private key: %1").arg(path);
  // Until a SigningKey takes the key over, this function owns it and must free it on refusal.
  if (EVP_PKEY_get_id(k) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(k);
    return QStringLiteral("not an Ed25519 key: %1").arg(path);
  }
  return SigningKey(k);
}

std::optional<SigningKey> SigningKey::fromSeed(const QByteArray &seed) {
  if (seed.size() != 32) return std::nullopt;
  EVP_PKEY *k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char *>(seed.constData()), 32);
  if (!k) return std::nullopt;
  return SigningKey(k);
}

// The source is left null so that the key is freed once; EVP_PKEY_free ignores null, which makes
// destroying a moved-from object harmless.
SigningKey::SigningKey(SigningKey &&other) noexcept : pkey_(std::exchange(other.pkey_, nullptr)) {}
SigningKey &SigningKey::operator=(SigningKey &&other) noexcept {
  // Without this test, assigning an object to itself would free the key it is meant to keep.
  if (this != &other) {
    EVP_PKEY_free(static_cast<EVP_PKEY *>(pkey_));
    pkey_ = std::exchange(other.pkey_, nullptr);
  }
  return *this;
}
SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY *>(pkey_)); }

PublicKey SigningKey::publicKey() const {
  PublicKey k{};
  // The length goes in as the room available and comes back as the bytes written, so both it and
  // the return value are checked.
  std::size_t len = k.size();
  if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY *>(pkey_), k.data(), &len) != 1 || len != k.size()) k.fill(0);
  return k;
}

// Ed25519 signatures are deterministic: the same key and message give the same 64 bytes. Signing
// an unchanged bundle again therefore produces equal files, which writeIfChanged leaves alone.
std::optional<QByteArray> SigningKey::sign(const QByteArray &message) const {
  const MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY *>(pkey_)) != 1)
    return std::nullopt;
  QByteArray sig(64, '\0');
  std::size_t len = std::size_t(sig.size());
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &len,
                     reinterpret_cast<const unsigned char *>(message.constData()), std::size_t(message.size())) != 1 ||
      len != 64)
    return std::nullopt;
  return sig;
}

// Both files are written only after the walk and the signing have succeeded, so a refusal from
// either leaves an existing manifest and signature as they were.
Refusal signBundle(const QString &bundle, const QString &team, const SigningKey &key) {
  const QByteArray path = QFile::encodeName(bundle);
  const Fd root(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return QStringLiteral("cannot open the bundle %1").arg(bundle);
  // Both folders must exist before the walk, because they are entries of the manifest themselves;
  // made afterwards, they would be missing from it.
  const Fd contents(openFolder(root.get(), "Contents"));
  if (!contents) return QStringLiteral("cannot open %1/Contents").arg(bundle);
  const Fd folder(openFolder(contents.get(), "_CodeSignature"));
  if (!folder) return QStringLiteral("cannot open %1/%2").arg(bundle, QString::fromLatin1(kFolder));
  std::vector<Entry> entries;
  std::vector<char> buffer;
  if (auto r = walk(bundle, entries, buffer)) return r;
  const QByteArray manifest = manifestJson(entries, team);
  const auto sig = key.sign(manifest);
  if (!sig) return QStringLiteral("signing failed");
  if (auto r = writeIfChanged(folder.get(), "manifest.json", manifest)) return r;
  return writeIfChanged(folder.get(), "manifest.sig", signatureJson(team, *sig));
}

} // namespace tessel::codesign

/*
 * Feeds a descriptor's bytes through one OpenSSL digest context, chunk by chunk, and gives the 32
 * raw bytes or nothing on failure. The path overloads wrap that loop in an open and a close, while
 * the in-memory form skips it.
 */
#include "shared/sha256.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>

namespace tessel::sha256 {

namespace {

// The static is initialised once even when several threads arrive together; a failed fetch stays
// null for the rest of the process.
const EVP_MD *md() {
  static EVP_MD *fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched;
}

struct CtxFree {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

} // namespace

std::optional<Digest> ofDescriptor(int fd, std::vector<char> &buffer) {
  if (buffer.size() < kChunk) buffer.resize(kChunk);
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || !md() || EVP_DigestInit_ex2(ctx.get(), md(), nullptr) != 1) return std::nullopt;
  for (;;) {
    // Reading starts at the descriptor's current offset. A short read is fine, since only n bytes
    // are hashed.
    const ssize_t n = ::read(fd, buffer.data(), kChunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1) return std::nullopt;
  }
  Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), d.data(), &len) != 1 || len != d.size()) return std::nullopt;
  return d;
}

std::optional<Digest> ofFile(const QString &path, std::vector<char> &buffer, bool noFollow) {
  const QByteArray p = QFile::encodeName(path);
  const int fd = ::open(p.constData(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return std::nullopt;
  // Kept in a variable so that the descriptor is closed on failure as well as on success.
  auto d = ofDescriptor(fd, buffer);
  ::close(fd);
  return d;
}

std::optional<Digest> ofFile(const QString &path, bool noFollow) {
  std::vector<char> buffer;
  return ofFile(path, buffer, noFollow);
}

Digest ofBytes(const void *data, std::size_t size) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data, size, d.data(), &len, md(), nullptr);
  return d;
}

QByteArray toHex(const Digest &d) {
  return QByteArray(reinterpret_cast<const char *>(d.data()), static_cast<qsizetype>(d.size())).toHex();
}

} // namespace tessel::sha256

#pragma once
// SHA-256 of files with OpenSSL EVP: the digest fetched once per process, the file read in 1 MiB chunks
// into one buffer the caller may reuse, so memory does not grow with the file. Blocking: call it off the
// main thread for large files.
#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessel::sha256 {

using Digest = std::array<std::uint8_t, 32>;
inline constexpr std::size_t kChunk = 1 << 20;

// The digest of everything read from fd until a read returns nothing. A read error ends the reading
// and gives no digest. buffer grows to kChunk once and is reused.
std::optional<Digest> ofDescriptor(int fd, std::vector<char> &buffer);
// Opens path read-only (no following of a last-component link when noFollow); none when it cannot
// be opened or read.
std::optional<Digest> ofFile(const QString &path, bool noFollow = false);
std::optional<Digest> ofFile(const QString &path, std::vector<char> &buffer, bool noFollow = false);
// In-memory digest (benchmarks compare against it).
Digest ofBytes(const void *data, std::size_t size);

QByteArray toHex(const Digest &d); // lower case

} // namespace tessel::sha256

#pragma once
// Deterministic test data for the list benchmarks: domain lists shaped like the service's (mostly
// registrable names, some deeper subdomains, a few comment lines), from a fixed seed.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>

namespace tessel::bench {

// Exactly `bytes` bytes of list text, lines ending in "\n"; about 60 names per kilobyte.
QByteArray domainList(std::size_t bytes, std::uint64_t seed = 1);

// `count` domains to look up against `list`: a third are listed names, a third are subdomains of listed
// names, a third are unrelated names of three labels.
QStringList lookupDomains(const QByteArray &list, int count, std::uint64_t seed = 2);

} // namespace tessel::bench

#pragma once
// The service's domain list ("blocked.txt"): reading it from the state folders, and whether it covers a
// domain. Names are lower-case ASCII (see namelist.h for the line rule).
#include "core/lists/namelist.h"
#include "core/tunnel/overrides.h"

#include <QByteArray>
#include <QStringView>
#include <optional>

namespace tessel::BlockList {

// The first state folder's "blocked.txt" that reads as UTF-8 and holds at least one name; otherwise the
// names of the application's resource "blocked.txt"; otherwise nothing.
NameList read();

// The bytes of the application's resource "blocked.txt", when the bundle has one that can be read.
std::optional<QByteArray> resourceBytes();

// Whether the domain (lower-cased, dots trimmed, empty labels dropped) or one of its parent domains of
// at least two labels is in the set. A single label is never covered.
bool covers(QStringView domain, const NameSet &known);
// The same against the stored list (read()).
bool covers(QStringView domain);

// The exclusions without the "domain" entries that the stored list covers, order kept. When something
// was dropped the result is written to "overrides.json" (a failed write is ignored).
Overrides droppingCovered(const Overrides &overrides);

} // namespace tessel::BlockList

#pragma once
// The service's domain list ("blocked.txt"): reading it from the state folders, and whether it covers a
// domain. Names are lower-case ASCII (see namelist.h for the line rule).
#include "core/lists/namelist.h"
#include "core/tunnel/overrides.h"
#include "platform/bundleinfo.h"

#include <QByteArray>
#include <QStringView>
#include <optional>

namespace tessel::BlockList {

// The first state folder's "blocked.txt" that reads as UTF-8 and holds at least one name; otherwise the
// names of the bundle's resource "blocked.txt"; otherwise nothing.
NameList read(const BundleInfo &bundle);

// The bytes of the bundle's resource "blocked.txt", when it has one that can be read.
std::optional<QByteArray> resourceBytes(const BundleInfo &bundle);

// Whether the domain (lower-cased, dots trimmed, empty labels dropped) or one of its parent domains of
// at least two labels is in the set. A single label is never covered.
bool covers(QStringView domain, const NameSet &known);
// The same against the stored list (read(bundle)).
bool covers(QStringView domain, const BundleInfo &bundle);

// The exclusions without the "domain" entries that `known` covers, order kept.
Overrides withoutCovered(const Overrides &overrides, const NameSet &known);
// withoutCovered(stored, known) into *result (when given), written to "overrides.json" when something
// was dropped (a failed write is ignored); true when something was.
bool writeWithoutCovered(const Overrides &stored, const NameSet &known, Overrides *result = nullptr);
// The same against the stored list (read(bundle)), which is not read when there is no domain entry.
Overrides droppingCovered(const Overrides &overrides, const BundleInfo &bundle);

} // namespace tessel::BlockList

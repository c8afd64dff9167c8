#include "blocklist.h"

#include "core/lists/utf8.h"
#include "core/state/appfiles.h"

#include <algorithm>
#include <string>

namespace tessel::BlockList {

namespace {
const QString kFile = QStringLiteral("blocked.txt");

// Lower-cases the domain and joins its non-empty dot-separated labels with single dots (so dots at
// either end and empty labels vanish).
std::string normalized(QStringView domain) {
  std::string out;
  out.reserve(std::size_t(domain.size()));
  bool dotPending = false;
  auto put = [&](char c) {
    if (c == '.') {
      dotPending = !out.empty();
      return;
    }
    if (dotPending) {
      out.push_back('.');
      dotPending = false;
    }
    out.push_back(c);
  };
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](QChar ch) { return ch.unicode() < 0x80; });
  if (ascii) {
    for (QChar ch : domain) {
      char c = char(ch.unicode());
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      put(c);
    }
  } else {
    // Unicode lower-casing; the labels are then split on the UTF-8 bytes, where "." is still ASCII.
    const QByteArray utf8 = domain.toString().toLower().toUtf8();
    for (char c : utf8) put(c);
  }
  return out;
}
} // namespace

std::optional<QByteArray> resourceBytes(const BundleInfo &bundle) { return bundle.resourceBytes(kFile); }

NameList read(const BundleInfo &bundle) {
  for (const QString &folder : AppFiles::folders()) {
    const auto bytes = AppFiles::readBytesIn(folder, kFile);
    if (!bytes || !Utf8::isValid(*bytes)) continue;
    NameList list = names(*bytes);
    if (!list.empty()) return list;
  }
  const auto res = resourceBytes(bundle);
  if (!res || !Utf8::isValid(*res)) return {};
  return names(*res);
}

bool covers(QStringView domain, const NameSet &known) {
  const std::string name = normalized(domain);
  std::string_view rest(name);
  for (;;) {
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return false; // a single label never covers
    if (known.contains(rest)) return true;
    rest.remove_prefix(dot + 1);
  }
}

bool covers(QStringView domain, const BundleInfo &bundle) {
  // Fewer than two labels: no set could answer yes, so skip reading it.
  if (normalized(domain).find('.') == std::string::npos) return false;
  return covers(domain, NameSet(read(bundle)));
}

Overrides withoutCovered(const Overrides &overrides, const NameSet &known) {
  Overrides out;
  out.mine.reserve(overrides.mine.size());
  for (const UserExclusion &e : overrides.mine)
    if (!(e.kind == QLatin1String("domain") && covers(e.value, known))) out.mine.push_back(e);
  return out;
}

bool writeWithoutCovered(const Overrides &stored, const NameSet &known, Overrides *result) {
  Overrides out = withoutCovered(stored, known);
  const bool dropped = out.mine.size() != stored.mine.size();
  if (dropped) {
    try {
      AppFiles::write(out, QStringLiteral("overrides.json"));
    } catch (const std::exception &) {
      // The in-memory value still drops them; the file catches up at the next successful write.
    }
  }
  if (result) *result = std::move(out);
  return dropped;
}

Overrides droppingCovered(const Overrides &overrides, const BundleInfo &bundle) {
  const auto isDomain = [](const UserExclusion &e) { return e.kind == QLatin1String("domain"); };
  // Without a domain entry nothing can be dropped; the list is not worth reading.
  if (std::none_of(overrides.mine.begin(), overrides.mine.end(), isDomain)) return overrides;
  const NameSet known(read(bundle));
  if (known.empty()) return overrides;
  Overrides out;
  writeWithoutCovered(overrides, known, &out);
  return out;
}

} // namespace tessel::BlockList

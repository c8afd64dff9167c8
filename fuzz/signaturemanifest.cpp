// The bundle's signature manifest and the signature file's base64.
#include "fuzzsupport.h"
#include "shared/bundlemanifest.h"

using namespace tessel;

namespace {

// Entries are compared position by position, so the same entries in another order count as
// different.
bool sameEntries(const std::vector<codesign::Entry> &a, const std::vector<codesign::Entry> &b) {
  // Equal sizes are settled first, since the loop indexes b by the length of a.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].path != b[i].path || a[i].type != b[i].type || a[i].mode != b[i].mode || a[i].size != b[i].size ||
        a[i].sha256 != b[i].sha256 || a[i].target != b[i].target)
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray input = fuzz::bytes(data, size);
  const auto parsed = codesign::parseManifest(input);
  // The parse result holds alternatives; get_if gives null when it is not a manifest, and the
  // round trip is skipped.
  if (const auto *manifest = std::get_if<codesign::Manifest>(&parsed)) {
    const auto again = codesign::parseManifest(codesign::manifestJson(manifest->entries, manifest->team));
    const auto *back = std::get_if<codesign::Manifest>(&again);
    fuzz::check(back && back->team == manifest->team && sameEntries(back->entries, manifest->entries),
                "manifest round trip");
  }
  // Whatever decodes must encode to exactly the input bytes, so accepting a stray line break or
  // missing padding would stop the run.
  if (const auto decoded = codesign::strictBase64(input.toStdString()))
    fuzz::check(decoded->toBase64() == input, "base64 is not canonical");
  (void)codesign::publicKeyFromHex(QString::fromUtf8(input));
  return 0;
}

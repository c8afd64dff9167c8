// The plausibility test of a downloaded domain list.
#include "core/lists/listurl.h"
#include "core/lists/namelist.h"
#include "core/lists/utf8.h"
#include "fuzzsupport.h"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray input = fuzz::bytes(data, size);
  // A refusal is never a failure here; the properties bind only lists that were accepted.
  if (ListURL::accepts(input)) {
    fuzz::check(Utf8::isValid(input), "accepted a list that is not UTF-8");
    fuzz::check(!BlockList::names(input).empty(), "accepted a list without names");
    // The page markers are sought in a lowercased copy, so an accepted list holding <HTML or
    // <!DocType stops the run too.
    const QByteArray lower = input.toLower();
    fuzz::check(!lower.contains("<html") && !lower.contains("<!doctype"), "accepted a page");
  }
  return 0;
}

// Temporary: stands in for guard_nft.cpp until it is merged (removed then).
#include "tunneld/seams.h"

namespace tessel::tunneld {

std::unique_ptr<Guard> makeNftGuard(const std::string &, Failure &failure) {
  failure = {"the nftables guard is not built in"};
  return nullptr;
}

} // namespace tessel::tunneld

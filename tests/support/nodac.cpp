/*
 * Clears three file-permission capabilities from the calling thread's effective set, and puts the
 * saved set back on destruction.
 */
#include "nodac.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessel::test {

namespace {
constexpr unsigned kDacBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

// Version 3 spreads each set over two 32-bit words, hence data[2]; pid 0 means the calling thread.
bool caps(__user_cap_data_struct data[2], bool set) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(set ? SYS_capset : SYS_capget, &hdr, data) == 0;
}
} // namespace

ScopedNoDacOverride::ScopedNoDacOverride() {
  __user_cap_data_struct data[2] = {};
  if (!caps(data, false)) return;
  saved_ = data[0].effective;
  // The permitted set stays untouched, which lets the destructor raise the effective bits again.
  data[0].effective &= ~kDacBits;
  dropped_ = caps(data, true);
}

ScopedNoDacOverride::~ScopedNoDacOverride() {
  if (!dropped_) return;
  __user_cap_data_struct data[2] = {};
  if (!caps(data, false)) return;
  data[0].effective = saved_;
  caps(data, true);
}

} // namespace tessel::test

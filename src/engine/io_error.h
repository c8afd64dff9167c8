#pragma once
// The I/O backends' error: the errno of the call that failed and what it was doing, for a message such
// as "netlink RTM_NEWADDR: File exists". Code 0: no error.
#include <cerrno>
#include <string>

namespace tessel::engine {

struct IoError {
  int code = 0;
  std::string context; // "open /dev/net/tun", "bind 127.0.0.1:51820", ...
  std::string detail;  // the kernel's own text, when it gives one (netlink's extended acknowledgement)

  explicit operator bool() const { return code != 0; }
  std::string message() const;
  // The errno of the latest failed call, with its context.
  static IoError fromErrno(std::string context) { return IoError{errno, std::move(context), {}}; }
  static IoError of(int code, std::string context) { return IoError{code, std::move(context), {}}; }
};

} // namespace tessel::engine

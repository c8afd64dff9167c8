#include "io_tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tessel::engine {

namespace {

// A descriptor attached to the device `name` (created when there is none), or -1 with the error.
int attach(const std::string &name, bool vnetHeader, bool multiQueue, IoError &error) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    error = IoError::of(EINVAL, "tun: a name of 1 to 15 bytes");
    return -1;
  }
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = IoError::fromErrno("open /dev/net/tun");
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags =
      static_cast<short>(IFF_TUN | IFF_NO_PI | (vnetHeader ? IFF_VNET_HDR : 0) | (multiQueue ? IFF_MULTI_QUEUE : 0));
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    error = IoError::fromErrno("tun: TUNSETIFF " + name);
    ::close(fd);
    return -1;
  }
  if (vnetHeader) {
    const int size = static_cast<int>(kVirtioNetHeaderSize);
    if (ioctl(fd, TUNSETVNETHDRSZ, &size) != 0) {
      error = IoError::fromErrno("tun: TUNSETVNETHDRSZ");
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

} // namespace

std::unique_ptr<TunDevice> TunDevice::open(const TunOptions &options, IoError &error) {
  const int fd = attach(options.name, options.vnetHeader, options.multiQueue, error);
  if (fd < 0) return nullptr;
  std::unique_ptr<TunDevice> t(new TunDevice(fd, true));
  if ((error = t->learn())) return nullptr;
  return t;
}

std::unique_ptr<TunDevice> TunDevice::openQueue(IoError &error) const {
  if (!queues) {
    error = IoError::of(EINVAL, "tun: not a multi-queue device");
    return nullptr;
  }
  const int fd = attach(deviceName, headerSize != 0, true, error);
  if (fd < 0) return nullptr;
  std::unique_ptr<TunDevice> t(new TunDevice(fd, false));
  if ((error = t->learn())) return nullptr;
  return t;
}

std::unique_ptr<TunDevice> TunDevice::adopt(int fd, IoError &error, bool owned) {
  std::unique_ptr<TunDevice> t(new TunDevice(fd, owned));
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    error = IoError::fromErrno("tun: adopt");
    return nullptr;
  }
  if ((error = t->learn())) return nullptr;
  return t;
}

IoError TunDevice::learn() {
  ifreq ifr{};
  if (ioctl(descriptor, TUNGETIFF, &ifr) != 0) return IoError::fromErrno("tun: TUNGETIFF (not a tun device?)");
  const int flags = static_cast<unsigned short>(ifr.ifr_flags);
  if ((flags & (IFF_TUN | IFF_TAP)) != IFF_TUN || !(flags & IFF_NO_PI))
    return IoError::of(EINVAL, "tun: not a layer-3 device without packet information");
  deviceName.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  queues = (flags & IFF_MULTI_QUEUE) != 0;
  headerSize = 0;
  if (flags & IFF_VNET_HDR) {
    int size = 0;
    if (ioctl(descriptor, TUNGETVNETHDRSZ, &size) != 0 || size < 0) return IoError::fromErrno("tun: TUNGETVNETHDRSZ");
    headerSize = static_cast<std::size_t>(size);
  }
  IoError error;
  Rtnetlink *n = netlink(error).get();
  if (!n) return error;
  const auto info = n->link(deviceName, &error);
  if (!info) return error ? error : IoError::of(ENODEV, "tun: no link " + deviceName);
  ifindex = info->index;
  linkMtu = info->mtu;
  return {};
}

std::unique_ptr<Rtnetlink> &TunDevice::netlink(IoError &error) {
  if (!link) link = Rtnetlink::open(error);
  return link;
}

TunDevice::~TunDevice() { close(); }

void TunDevice::close() {
  if (descriptor < 0) return;
  if (owner) {
    // Removed now, also while another process still holds a copy of the descriptor. Should netlink
    // fail, the device still goes with its last descriptor: it is not persistent.
    ioctl(descriptor, TUNSETPERSIST, 0);
    IoError error;
    if (Rtnetlink *n = netlink(error).get()) n->removeLink(ifindex);
  }
  ::close(descriptor);
  descriptor = -1;
  link.reset();
}

IoError TunDevice::setOffloads(unsigned flags) {
  if (flags && !headerSize) return IoError::of(EINVAL, "tun: offloads need the virtio header");
  if (ioctl(descriptor, TUNSETOFFLOAD, static_cast<unsigned long>(flags)) != 0)
    return IoError::fromErrno("tun: TUNSETOFFLOAD");
  return {};
}

IoError TunDevice::setMtu(int value) {
  IoError error;
  Rtnetlink *n = netlink(error).get();
  if (!n) return error;
  if ((error = n->setMtu(ifindex, value))) return error;
  linkMtu = value;
  return {};
}

IoError TunDevice::addAddress(const InterfaceAddress &address) {
  IoError error;
  Rtnetlink *n = netlink(error).get();
  return n ? n->addAddress(ifindex, address) : error;
}

IoError TunDevice::setUp(bool up) {
  IoError error;
  Rtnetlink *n = netlink(error).get();
  return n ? n->setUp(ifindex, up) : error;
}

IoError TunDevice::configure(const TunConfig &config) {
  if (config.mtu)
    if (IoError e = setMtu(*config.mtu)) return e;
  for (const auto &a : config.addresses)
    if (IoError e = addAddress(a)) return e;
  if (config.up)
    if (IoError e = setUp(true)) return e;
  return {};
}

int TunDevice::readBatch(std::span<PacketSlot> slots) {
  std::size_t done = 0;
  while (done < slots.size()) {
    PacketSlot &slot = slots[done];
    // One byte past the buffer tells a packet that did not fit from one that did.
    std::uint8_t spill = 0;
    iovec v[2] = {{slot.data, slot.capacity}, {&spill, 1}};
    const ssize_t n = readv(descriptor, v, 2);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || done > 0) break;
      return -errno;
    }
    slot.size = std::min(static_cast<std::size_t>(n), slot.capacity);
    slot.truncated = static_cast<std::size_t>(n) > slot.capacity;
    ++done;
  }
  return static_cast<int>(done);
}

SendResult TunDevice::writeBatch(std::span<const PacketSlot> slots) {
  std::size_t done = 0;
  while (done < slots.size()) {
    const PacketSlot &slot = slots[done];
    const ssize_t n = write(descriptor, slot.data, slot.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    ++done;
  }
  return {done, 0};
}

} // namespace tessel::engine

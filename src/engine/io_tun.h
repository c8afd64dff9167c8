#pragma once
// The tun device: a layer-3 device on /dev/net/tun (IFF_TUN | IFF_NO_PI: each read or write is one
// bare IP packet), non-blocking, opened here or adopted from a descriptor handed in (the root service
// opens it and passes it over a Unix socket, io_fdpass.h). Its MTU, addresses and up state are set by
// rtnetlink (io_netlink.h), in the network namespace of the calling thread.
//
// Lifetime: a device this object created is removed by netlink when it closes, also while a copy of
// its descriptor is still open elsewhere (a read on such a copy then fails with EBADFD). An adopted
// device belongs to whoever created it, and closing the adopted descriptor leaves it, unless it was
// adopted as owned.
//
// readBatch/writeBatch loop read()/write() over the slots: the tun character device has no batched
// call. A read never cuts a packet silently: one longer than its buffer is flagged as truncated.
#include "io.h"
#include "io_error.h"
#include "io_netlink.h"

#include <memory>
#include <string>
#include <vector>

namespace tessel::engine {

// The virtio header before each packet with TunOptions::vnetHeader: flags, gso_type (u8 each), then
// hdr_len, gso_size, csum_start, csum_offset (u16 each, in the host's order).
constexpr std::size_t kVirtioNetHeaderSize = 10;

struct TunOptions {
  std::string name = "tessel0"; // at most 15 bytes; a "%d" in it lets the kernel number the device
  // Each packet preceded by the virtio header (IFF_VNET_HDR; packetHeaderSize() bytes): the seam for
  // the kernel's segmentation offloads. None is on at first, so the header says "not segmented" until
  // setOffloads() turns them on (io_offload.h cuts what they bring).
  bool vnetHeader = false;
  // Several queues (IFF_MULTI_QUEUE), each a descriptor of its own (openQueue()): the seam for one
  // reader and writer per worker. The kernel spreads the system's packets across the queues by flow.
  bool multiQueue = false;
};

// The link settings applied by configure(), in this order: MTU, addresses, up.
struct TunConfig {
  std::optional<int> mtu;
  std::vector<InterfaceAddress> addresses;
  bool up = true;
};

class TunDevice final : public PacketTun {
public:
  // Creates the device (needs CAP_NET_ADMIN).
  static std::unique_ptr<TunDevice> open(const TunOptions &options, IoError &error);
  // Takes over a tun descriptor (closed when this goes, also on failure). It must be a layer-3 device
  // without the packet information header; its name, index, MTU and virtio header are read from it.
  // `owned`: remove the device on close as if created here.
  static std::unique_ptr<TunDevice> adopt(int fd, IoError &error, bool owned = false);
  ~TunDevice() override;
  TunDevice(const TunDevice &) = delete;
  TunDevice &operator=(const TunDevice &) = delete;

  const std::string &name() const { return deviceName; }
  int index() const { return ifindex; }
  bool multiQueue() const { return queues; }

  // Another queue of a multi-queue device (needs CAP_NET_ADMIN): a PacketTun of its own, with the
  // same virtio header. It never owns the device: closing it detaches that queue only.
  std::unique_ptr<TunDevice> openQueue(IoError &error) const;

  // TUNSETOFFLOAD with io_offload.h's flags (0: none). Only with the virtio header: its reads may then
  // be TCP segments of up to 64 KiB and packets with checksums to finish (splitOffloaded()).
  IoError setOffloads(unsigned flags);

  // MTU, addresses and up, by netlink; stops at the first failure.
  IoError configure(const TunConfig &config);
  IoError setMtu(int mtu);
  IoError addAddress(const InterfaceAddress &address);
  IoError setUp(bool up);

  // Closes the descriptor now (the destructor does it otherwise); an owned device is removed first.
  void close();

  int fd() const override { return descriptor; }
  int readBatch(std::span<PacketSlot> slots) override;
  SendResult writeBatch(std::span<const PacketSlot> slots) override;
  int mtu() const override { return linkMtu; }
  std::size_t packetHeaderSize() const override { return headerSize; }

private:
  TunDevice(int fd, bool owned) : descriptor(fd), owner(owned) {}
  IoError learn(); // name, index and MTU from the descriptor and the kernel
  std::unique_ptr<Rtnetlink> &netlink(IoError &error);

  int descriptor = -1;
  bool owner = false;
  std::string deviceName;
  int ifindex = 0;
  int linkMtu = 0;
  std::size_t headerSize = 0;
  bool queues = false;
  std::unique_ptr<Rtnetlink> link;
};

} // namespace tessel::engine

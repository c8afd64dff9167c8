#pragma once
// The I/O loop: one Device joined to a tun (PacketTun) and a UDP underlay (DatagramBind) on one thread.
//
// epoll waits on the tun's descriptor, each UDP socket, a timerfd armed for the device's
// nextDeadline() and an eventfd that stop() writes. Reads are batched into slots allocated once when
// run() starts; what the device answers through the sink is copied into batches of outgoing slots that
// go out with one sendBatch/writeBatch after each batch read (or sooner when a batch fills up). Nothing
// is allocated per packet in the steady state.
//
// Time is CLOCK_BOOTTIME (the protocol's times count through a suspend); the device's wall-clock offset
// is taken from CLOCK_REALTIME on each wake, so a set wall clock reaches the next initiation.
//
// Back-pressure: a send that stops on EAGAIN waits (a short poll for writable, ended early by stop())
// and resends from the slot that stopped, so the loop reads nothing more while the kernel's queue is
// full; a queue still full after the wait costs the rest of that batch. A slot with another error is
// dropped and counted, as is a datagram or packet larger than a slot.
//
// Tasks (post()): another thread's change to the device (a handshake now, say) runs on this thread,
// between two batches, through a third eventfd; the device is never touched from two threads.
//
// Worker threads (threads > 1): a CryptoPool is made when run() starts and attached to the device, so
// that data sealing and opening run on the workers while the device prepares and completes each job on
// this thread. The pool's onReady writes a second eventfd in the epoll set; the loop then collects
// what finished (each peer's order kept), hands it to the device and sends or writes the result. Before
// each batch it makes room in the pool (waiting for jobs in flight) so that a batch finds free slots.
// A stop drops the jobs no worker took and returns promptly. With threads 0 or 1 no pool is made and
// the device seals and opens inline, as before.
//
// Offloads: a tun with the virtio header is read into fewer, larger slots (offloadBatch, each 64 KiB),
// and each read is cut into plain packets (splitOffloaded) before the device sees them. With UDP
// segmentation on, each batch's datagrams to one peer of one size go as runs in one segmented send; with
// coalescing on, a coalesced receive is taken apart into its datagrams. The counters count packets and
// datagrams, never runs.
#include "config.h"
#include "device.h"
#include "io.h"
#include "pool.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessel::engine {

struct LoopOptions {
  std::size_t batch = 64;           // slots per read and per write, each direction
  std::size_t packetCapacity = 0;   // bytes per tun slot; 0: the tun's MTU and header, at least 1500
  std::size_t datagramCapacity = 0; // bytes per UDP slot; 0: packetCapacity + 80, at least 2048
  int sendWaitMilliseconds = 100;   // the longest wait for a full queue before the rest is dropped
  unsigned threads = 1;             // crypto worker threads; 0 or 1: inline on the loop's thread
  std::size_t poolSlots = 1024;     // jobs out at once with worker threads
  // With a tun that has the virtio header (its offloads possibly on), reads may hold up to 64 KiB of
  // a TCP stream each: fewer, larger tun slots, cut into packets before sealing.
  std::size_t offloadBatch = 8;
};

struct LoopCounters {
  std::uint64_t datagramsIn = 0, datagramsOut = 0, packetsIn = 0, packetsOut = 0;
  std::uint64_t sendDropped = 0;     // slots that failed (another error than EAGAIN, or a queue full too long)
  std::uint64_t oversizeDropped = 0; // larger than a slot, or truncated on receive
};

// The monotonic clock the program gives the device (CLOCK_BOOTTIME), and Unix time minus it.
Instant bootTime();
Instant wallOffsetNow();

// Resolves the configured endpoints given as names (getaddrinfo, once) and sets each on the device;
// an IPv4 result is preferred when `haveV4`, else IPv6 when `haveV6`. False, with the host in `error`,
// when one does not resolve to a usable address.
bool resolveEndpoints(const Config &config, Device &device, bool haveV4, bool haveV6, std::string &error);

class Loop final : public DeviceSink {
public:
  explicit Loop(const LoopOptions &options = {});
  ~Loop() override;
  Loop(const Loop &) = delete;
  Loop &operator=(const Loop &) = delete;

  // Runs until stop() (returns 0) or a failure of the tun or a socket (returns -errno, with `error`
  // set). The device must have been created with this loop as its sink.
  int run(Device &device, PacketTun &tun, DatagramBind &bind, std::string &error);
  // From any thread, or from a signal handler (one write to an eventfd).
  void stop();

  LoopCounters counters() const;

  // From any thread: `task` runs on the loop's thread with the device and the loop's time, in the
  // order posted, as soon as the loop wakes for it (between batches, never inside one). Its datagrams
  // and packets leave with the next flush. A task posted while no run() is going waits for the next.
  using Task = std::function<void(Device &, Instant)>;
  void post(Task task);

  void sendDatagram(const NetEndpoint &to, std::span<const std::uint8_t> bytes) override;
  void deliverPacket(std::span<const std::uint8_t> packet) override;

private:
  void allocate(const PacketTun &tun);
  void onTunRead(Device &device, const PacketSlot &slot);
  std::size_t coalesceDatagrams();
  void flushDatagrams();
  void flushPackets();
  bool waitWritable(int fd);
  void completeReady(Device &device, bool wait);
  void makeRoom(Device &device);
  void runPosted(Device &device);

  LoopOptions options;
  int stopFd = -1;
  int readyFd = -1;
  int postFd = -1;
  std::mutex postMutex;
  std::vector<Task> posted, running; // guarded by postMutex; running is the loop thread's own
  CryptoPool *pool = nullptr;
  std::vector<CryptoJob *> collected;
  PacketTun *tun = nullptr;
  DatagramBind *bind = nullptr;
  Instant now{0};

  // The slots' storage, not zeroed: pages count only once a packet touched them, so an idle engine
  // stays small although the offloads' slots are large.
  std::unique_ptr<std::uint8_t[]> inPackets, inDatagrams, outPackets, outDatagrams, splitPackets, sendRuns;
  std::vector<PacketSlot> tunIn, tunOut, split;
  std::vector<DatagramSlot> udpIn, udpOut;
  // With UDP segmentation on: the outgoing datagrams joined into runs, each run one slot of `runs`
  // (its datagrams copied into a buffer of sendRuns, or the datagram's own slot for a run of one),
  // with runCounts[i] datagrams.
  std::vector<DatagramSlot> runs;
  std::vector<std::uint16_t> runCounts;
  std::size_t tunOutCount = 0, udpOutCount = 0;

  std::atomic<std::uint64_t> datagramsIn{0}, datagramsOut{0}, packetsIn{0}, packetsOut{0}, sendDropped{0},
      oversizeDropped{0};
};

} // namespace tessel::engine

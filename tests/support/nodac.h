#pragma once
// While alive, the calling thread loses the capabilities that let root ignore file permissions, so a
// folder with mode 0555 refuses writes even when the tests run as root (as CI does).
namespace tessel::test {

class ScopedNoDacOverride {
public:
  ScopedNoDacOverride();
  ~ScopedNoDacOverride();
  ScopedNoDacOverride(const ScopedNoDacOverride &) = delete;
  ScopedNoDacOverride &operator=(const ScopedNoDacOverride &) = delete;

private:
  bool dropped_ = false;
  unsigned saved_ = 0;
};

} // namespace tessel::test

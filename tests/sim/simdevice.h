// The simulated Corvane USB HID device (0805:1404) as Linux hidraw presents it
// through hidapi. One model, used by both forms of the simulator:
//   corvane-fakehid  static library linked into unit tests instead of hidapi
//   corvane-simhid   shared library that overrides hidapi via LD_PRELOAD
//
// The hid_* C functions (hidapi_shim.cpp) forward to the process-wide
// SimDevice; the control side (FakeHid in unit tests, the socket server in the
// preloaded form) drives the same object from another thread.
//
// Behaviour worth knowing:
//  - Each open handle has its own input queue of at most 64 reports, like a
//    hidraw file descriptor. A report arriving at a full queue is dropped.
//  - A detach ends the device instance: every handle opened before it fails
//    reads and writes with -1 from then on, even after a later re-attach.
//  - A device can be attached but not openable, as a hidraw node without
//    access for the user (no udev rule, no seat): hid_enumerate lists it,
//    hid_open fails with hidapi's text for EACCES. The state belongs to the
//    device and outlives detach and attach, as a missing rule does; reset()
//    makes it openable again.
//  - A write is recorded with the CLOCK_MONOTONIC time at the start of the
//    call, then takes the configured delay (a full-speed interrupt transfer
//    is ~1 ms) before it returns.
//  - Plain C++ and pthreads only, so the preloaded library needs no Qt.

#pragma once

#include "simprotocol.h"

#include <hidapi/hidapi.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

constexpr unsigned short kVendorId = 0x0805;
constexpr unsigned short kProductId = 0x1404;
constexpr size_t kQueueLimit = 64;          // reports waiting per handle
constexpr int kDefaultWriteDelayUs = 1000;  // one full-speed interrupt interval
constexpr char kDevicePath[] = "/dev/hidraw0";  // where the kernel puts the one device

uint64_t monotonicNs();

// One successful hid_write.
struct WriteRecord {
    std::vector<uint8_t> bytes;  // the whole buffer as passed
    uint64_t timestampNs = 0;    // CLOCK_MONOTONIC at the start of the call
    uint64_t index = 0;          // 0-based, counts successful writes
};

enum class PushResult {
    Queued,      // queued on every live handle
    DroppedFull, // at least one live handle had 64 reports waiting
    NoHandle,    // no live handle: none open, or the device is detached
    Invalid,     // empty or longer than 64 bytes
};

class SimDevice
{
public:
    // The process-wide device. Never destroyed, so hid_* calls made while the
    // process exits (static destructors, other threads) stay safe.
    static SimDevice &instance();

    // hidapi side; return values as hidapi's.
    int init();
    int exit();
    hid_device *open(unsigned short vendorId, unsigned short productId);
    int setNonblocking(hid_device *dev, int nonblock);
    // timeoutMs < 0 waits for a report or a detach, 0 polls.
    int read(hid_device *dev, unsigned char *data, size_t length, int timeoutMs);
    int read(hid_device *dev, unsigned char *data, size_t length);  // per mode
    int write(hid_device *dev, const unsigned char *data, size_t length);
    void close(hid_device *dev);
    const wchar_t *error(hid_device *dev);
    // A list of the attached device (one entry) or null; free with
    // freeEnumeration.
    hid_device_info *enumerate(unsigned short vendorId, unsigned short productId);
    void freeEnumeration(hid_device_info *devices);

    // Control side.
    void reset();                 // detached, no handles, counters 0, no writes kept
    void resetCounters();         // counters only
    void attach();
    void detach();
    bool isAttached() const;
    void setOpenable(bool openable);
    bool isOpenable() const;
    PushResult push(const uint8_t *report, size_t length);
    void setWriteDelayUs(int us);
    int writeDelayUs() const;
    SimProto::SimCounters counters() const;

    // Writes are kept for takeWrites() unless a sink is set, in which case
    // each record goes to the sink instead (called outside the lock, on the
    // thread that called hid_write).
    std::vector<WriteRecord> takeWrites();
    bool waitForWrites(size_t count, int timeoutMs);
    void setWriteSink(std::function<void(const WriteRecord &)> sink);

private:
    SimDevice() = default;

    struct Handle;
    std::shared_ptr<Handle> findLocked(hid_device *dev);
    bool liveLocked(const Handle &h) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;  // new report, detach, close, write

    bool m_attached = false;
    bool m_openable = true;
    bool m_initialized = false;
    uint64_t m_instance = 0;            // bumped by each attach
    int m_writeDelayUs = kDefaultWriteDelayUs;
    std::vector<std::shared_ptr<Handle>> m_handles;  // in open order
    std::deque<WriteRecord> m_writes;
    std::function<void(const WriteRecord &)> m_writeSink;
    uint64_t m_writeIndex = 0;
    const wchar_t *m_globalError = nullptr;
    SimProto::SimCounters m_counters;
};

} // namespace sim

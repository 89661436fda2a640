#include "simdevice.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

namespace sim {

uint64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

namespace {

// Sleeps until an absolute CLOCK_MONOTONIC time, riding out signals.
void sleepUntilNs(uint64_t deadlineNs)
{
    timespec ts{};
    ts.tv_sec = time_t(deadlineNs / 1000000000u);
    ts.tv_nsec = long(deadlineNs % 1000000000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// The error texts hid_error() hands out; static so the pointers stay valid.
const wchar_t kErrNone[] = L"Success";
const wchar_t kErrNoDevice[] = L"No HID devices with requested VID/PID found in the system.";
const wchar_t kErrGone[] = L"Device disconnected";
const wchar_t kErrWriteLength[] = L"Write length too short";
// hid_open_path's text for open(2) failing with EACCES on the device's node.
const wchar_t kErrAccess[] = L"Failed to open a device with path '/dev/hidraw0': Permission denied";

bool matches(unsigned short vendorId, unsigned short productId)
{
    // hidapi's wildcard: 0 matches any id.
    return (vendorId == 0 || vendorId == kVendorId) && (productId == 0 || productId == kProductId);
}

wchar_t *copyWide(const wchar_t *text)
{
    const size_t n = std::wcslen(text) + 1;
    auto *copy = static_cast<wchar_t *>(std::malloc(n * sizeof(wchar_t)));
    if (copy)
        std::wmemcpy(copy, text, n);
    return copy;
}

} // namespace

// Per-open state, the counterpart of one hidraw file descriptor. Owned through
// shared_ptr so a blocked reader keeps its handle alive across close/reset.
struct SimDevice::Handle {
    uint64_t instance = 0;       // device instance it was opened on
    bool nonblocking = false;    // hidapi handles start in blocking mode
    bool closed = false;
    std::deque<std::vector<uint8_t>> queue;
    const wchar_t *lastError = nullptr;
};

SimDevice &SimDevice::instance()
{
    static SimDevice *device = new SimDevice;
    return *device;
}

std::shared_ptr<SimDevice::Handle> SimDevice::findLocked(hid_device *dev)
{
    if (!dev)
        return nullptr;
    for (const auto &h : m_handles) {
        if (reinterpret_cast<hid_device *>(h.get()) == dev)
            return h;
    }
    // Closed or never ours: real hidapi would touch freed memory here; we
    // refuse and count it so tests can spot the bug.
    ++m_counters.invalidHandleCalls;
    return nullptr;
}

bool SimDevice::liveLocked(const Handle &h) const
{
    return !h.closed && m_attached && h.instance == m_instance;
}

int SimDevice::init()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counters.inits;
    m_initialized = true;
    return 0;
}

int SimDevice::exit()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counters.exits;
    m_initialized = false;
    return 0;
}

hid_device *SimDevice::open(unsigned short vendorId, unsigned short productId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_initialized = true;  // hidapi's hid_open initialises on demand
    if (!m_attached || vendorId != kVendorId || productId != kProductId) {
        ++m_counters.failedOpens;
        m_globalError = kErrNoDevice;
        return nullptr;
    }
    if (!m_openable) {
        ++m_counters.failedOpens;
        m_globalError = kErrAccess;
        return nullptr;
    }
    auto h = std::make_shared<Handle>();
    h->instance = m_instance;
    m_handles.push_back(h);
    ++m_counters.opens;
    m_globalError = nullptr;
    return reinterpret_cast<hid_device *>(h.get());
}

int SimDevice::setNonblocking(hid_device *dev, int nonblock)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counters.setNonblockingCalls;
    auto h = findLocked(dev);
    if (!h)
        return -1;
    // Like hidapi this only flips a flag; it works on a detached handle too.
    h->nonblocking = nonblock != 0;
    return 0;
}

int SimDevice::read(hid_device *dev, unsigned char *data, size_t length)
{
    bool nonblocking = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto h = findLocked(dev);
        if (!h) {
            ++m_counters.failedReads;
            return -1;
        }
        nonblocking = h->nonblocking;
    }
    return read(dev, data, length, nonblocking ? 0 : -1);
}

int SimDevice::read(hid_device *dev, unsigned char *data, size_t length, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto h = findLocked(dev);
    if (!h) {
        ++m_counters.failedReads;
        return -1;
    }

    // hidraw reports a vanished device before any report still queued: hidapi
    // polls first and gives up on POLLHUP.
    auto ready = [&] { return !liveLocked(*h) || !h->queue.empty(); };
    if (timeoutMs < 0) {
        m_changed.wait(lock, ready);
    } else if (timeoutMs > 0) {
        m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }

    if (!liveLocked(*h)) {
        h->lastError = kErrGone;
        ++m_counters.failedReads;
        return -1;
    }
    if (h->queue.empty()) {
        ++m_counters.emptyReads;
        return 0;
    }

    // One read takes one whole report; whatever does not fit is lost, as
    // with read(2) on hidraw.
    std::vector<uint8_t> report = std::move(h->queue.front());
    h->queue.pop_front();
    const size_t n = std::min(length, report.size());
    if (n)
        std::copy_n(report.data(), n, data);
    ++m_counters.reads;
    return int(n);
}

int SimDevice::write(hid_device *dev, const unsigned char *data, size_t length)
{
    const uint64_t startNs = monotonicNs();
    WriteRecord record;
    std::function<void(const WriteRecord &)> sink;
    int delayUs = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto h = findLocked(dev);
        if (!h) {
            ++m_counters.failedWrites;
            return -1;
        }
        if (!liveLocked(*h)) {
            h->lastError = kErrGone;
            ++m_counters.failedWrites;
            return -1;
        }
        // hidraw refuses writes shorter than report number + one byte.
        if (!data || length < 2) {
            h->lastError = kErrWriteLength;
            ++m_counters.failedWrites;
            return -1;
        }
        record.bytes.assign(data, data + length);
        record.timestampNs = startNs;
        record.index = m_writeIndex++;
        ++m_counters.writes;
        delayUs = m_writeDelayUs;
        sink = m_writeSink;
        if (!sink) {
            m_writes.push_back(record);
            m_changed.notify_all();
        }
    }

    if (sink)
        sink(record);

    // The transfer time, measured from the start of the call so the total
    // matches the configured delay whatever the sink cost.
    if (delayUs > 0)
        sleepUntilNs(startNs + uint64_t(delayUs) * 1000u);
    return int(length);
}

void SimDevice::close(hid_device *dev)
{
    if (!dev)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto h = findLocked(dev);
    if (!h)
        return;
    ++m_counters.closes;
    h->closed = true;
    m_handles.erase(std::remove(m_handles.begin(), m_handles.end(), h), m_handles.end());
    m_changed.notify_all();
}

const wchar_t *SimDevice::error(hid_device *dev)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const wchar_t *text = m_globalError;
    if (dev) {
        for (const auto &h : m_handles) {
            if (reinterpret_cast<hid_device *>(h.get()) == dev)
                text = h->lastError;
        }
    }
    return text ? text : kErrNone;
}

hid_device_info *SimDevice::enumerate(unsigned short vendorId, unsigned short productId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counters.enumerations;
    // Listing needs no access to the node: sysfs and udev tell it all.
    if (!m_attached || !matches(vendorId, productId)) {
        m_globalError = kErrNoDevice;
        return nullptr;
    }
    auto *info = static_cast<hid_device_info *>(std::calloc(1, sizeof(hid_device_info)));
    if (!info)
        return nullptr;
    info->path = strdup(kDevicePath);
    info->vendor_id = kVendorId;
    info->product_id = kProductId;
    info->serial_number = copyWide(L"");  // the device has no serial number
    info->release_number = 0x0100;
    info->manufacturer_string = copyWide(L"Velmora");
    info->product_string = copyWide(L"Corvane");
    info->usage_page = 0xff00;
    info->usage = 0x01;
    info->interface_number = 0;
    info->bus_type = HID_API_BUS_USB;
    m_globalError = nullptr;
    return info;
}

void SimDevice::freeEnumeration(hid_device_info *devices)
{
    while (devices) {
        hid_device_info *next = devices->next;
        std::free(devices->path);
        std::free(devices->serial_number);
        std::free(devices->manufacturer_string);
        std::free(devices->product_string);
        std::free(devices);
        devices = next;
    }
}

void SimDevice::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &h : m_handles)
        h->closed = true;  // wakes and fails any reader still blocked on it
    m_handles.clear();
    m_attached = false;
    m_openable = true;
    m_initialized = false;
    ++m_instance;
    m_writes.clear();
    m_writeIndex = 0;
    m_globalError = nullptr;
    m_counters = SimProto::SimCounters{};
    m_changed.notify_all();
}

void SimDevice::resetCounters()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counters = SimProto::SimCounters{};
    m_writeIndex = 0;
}

void SimDevice::attach()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_attached)
        return;
    // A fresh instance: handles from before any earlier detach stay dead.
    ++m_instance;
    m_attached = true;
    ++m_counters.attaches;
    m_changed.notify_all();
}

void SimDevice::detach()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_attached)
        return;
    m_attached = false;
    ++m_counters.detaches;
    for (const auto &h : m_handles)
        h->queue.clear();  // the kernel frees them with the device
    m_changed.notify_all();
}

bool SimDevice::isAttached() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attached;
}

void SimDevice::setOpenable(bool openable)
{
    // Handles already open keep working, as an open file descriptor outlives
    // a change of the node's permissions.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openable = openable;
}

bool SimDevice::isOpenable() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_openable;
}

PushResult SimDevice::push(const uint8_t *report, size_t length)
{
    if (!report || length == 0 || length > SimProto::kMaxReportLength)
        return PushResult::Invalid;

    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counters.pushed;
    bool anyLive = false;
    bool anyDropped = false;
    for (const auto &h : m_handles) {
        if (!liveLocked(*h))
            continue;
        anyLive = true;
        if (h->queue.size() >= kQueueLimit) {
            ++m_counters.droppedFull;
            anyDropped = true;
            continue;
        }
        h->queue.emplace_back(report, report + length);
        ++m_counters.queued;
    }
    if (!anyLive) {
        ++m_counters.droppedClosed;
        return PushResult::NoHandle;
    }
    m_changed.notify_all();
    return anyDropped ? PushResult::DroppedFull : PushResult::Queued;
}

void SimDevice::setWriteDelayUs(int us)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeDelayUs = std::max(0, us);
}

int SimDevice::writeDelayUs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writeDelayUs;
}

SimProto::SimCounters SimDevice::counters() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SimProto::SimCounters c = m_counters;
    c.attached = m_attached ? 1 : 0;
    c.initialized = m_initialized ? 1 : 0;
    c.writeDelayUs = uint64_t(m_writeDelayUs);
    c.openHandles = m_handles.size();
    c.pending = m_handles.empty() ? 0 : m_handles.back()->queue.size();
    return c;
}

std::vector<WriteRecord> SimDevice::takeWrites()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<WriteRecord> out(std::make_move_iterator(m_writes.begin()),
                                 std::make_move_iterator(m_writes.end()));
    m_writes.clear();
    return out;
}

bool SimDevice::waitForWrites(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                              [&] { return m_writes.size() >= count; });
}

void SimDevice::setWriteSink(std::function<void(const WriteRecord &)> sink)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeSink = std::move(sink);
}

} // namespace sim

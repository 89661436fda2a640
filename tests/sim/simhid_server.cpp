// Control thread of the LD_PRELOAD form: serves the SOCK_SEQPACKET socket at
// $CORVANE_SIM_SOCKET, applies requests to the simulated device, generates
// paced report streams and forwards every hid_write to the controller.
//
// Everything here runs inside the program under test, so it must never make
// that program wait for long: event sends give up after a short time and are
// counted as dropped, and our threads block all signals so the program's own
// signal handling is left alone.

#include "simhid_server.h"

#include "simdevice.h"
#include "simprotocol.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {
namespace {

using namespace SimProto;

constexpr int kSendTimeoutMs = 200;       // longest an event may hold up hid_write
constexpr uint64_t kStopCheckNs = 20000000;  // stop requests are seen within 20 ms

// Starts a thread with every signal blocked, restoring the caller's mask.
template <typename Fn>
std::thread startQuietThread(Fn fn)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread t(std::move(fn));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

class ControlServer
{
public:
    static ControlServer &instance()
    {
        // Leaked on purpose: the threads may outlive static destruction.
        static ControlServer *server = new ControlServer;
        return *server;
    }

    void start();
    void removeSocket();

private:
    void run();
    void handle(const Header &header, const uint8_t *payload, size_t length);
    void reply(uint32_t seq, int32_t status, const void *extra = nullptr,
               size_t extraLength = 0);
    bool send(const std::vector<uint8_t> &msg);
    void setPeer(int fd);
    void onWrite(const WriteRecord &record);
    void startStream(uint32_t seq, StreamRequest request);
    void streamMain(StreamRequest request);

    std::string m_path;
    int m_listenFd = -1;

    std::mutex m_sendMutex;       // guards m_peerFd and m_congested
    int m_peerFd = -1;
    bool m_congested = false;     // last event timed out: stop waiting

    // The control and stream threads are detached and live as long as the
    // process; these flags are all the stream thread shares.
    std::atomic<bool> m_streamRunning{false};
    std::atomic<bool> m_streamStop{false};
    std::atomic<uint64_t> m_eventsDropped{0};
};

void removeSocketAtExit();

void ControlServer::start()
{
    const char *path = std::getenv("CORVANE_SIM_SOCKET");
    if (!path || !*path)
        return;

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) {
        std::fprintf(stderr, "corvane-simhid: socket path too long: %s\n", path);
        return;
    }
    std::strcpy(addr.sun_path, path);

    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "corvane-simhid: socket: %s\n", std::strerror(errno));
        return;
    }
    // A crashed earlier run may have left its socket file behind.
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(fd, 4) < 0) {
        std::fprintf(stderr, "corvane-simhid: cannot serve %s: %s\n", path, std::strerror(errno));
        ::close(fd);
        return;
    }
    m_path = path;
    m_listenFd = fd;
    std::atexit(removeSocketAtExit);

    const char *attached = std::getenv("CORVANE_SIM_ATTACHED");
    if (attached && std::strcmp(attached, "1") == 0)
        SimDevice::instance().attach();

    SimDevice::instance().setWriteSink([this](const WriteRecord &r) { onWrite(r); });
    startQuietThread([this] { run(); }).detach();
}

void removeSocketAtExit()
{
    ControlServer::instance().removeSocket();
}

void ControlServer::removeSocket()
{
    // Only the path; the threads and descriptors go with the process.
    if (!m_path.empty())
        unlink(m_path.c_str());
}

void ControlServer::setPeer(int fd)
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (m_peerFd >= 0)
        ::close(m_peerFd);
    m_peerFd = fd;
    m_congested = false;
}

void ControlServer::run()
{
    uint8_t buf[kMaxMessage + 64];
    for (;;) {
        int peer;
        {
            std::lock_guard<std::mutex> lock(m_sendMutex);
            peer = m_peerFd;
        }
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {peer, POLLIN, 0}};
        const int rc = poll(fds, peer >= 0 ? 2 : 1, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "corvane-simhid: poll: %s\n", std::strerror(errno));
            return;
        }

        if (fds[0].revents & POLLIN) {
            const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // The newest controller takes over; poll again with it.
                setPeer(fd);
                continue;
            }
        }

        if (peer < 0 || fds[1].revents == 0)
            continue;
        const ssize_t n = recv(peer, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            setPeer(-1);  // controller went away
            continue;
        }
        Header header{};
        const uint8_t *payload = nullptr;
        if (!unpack(buf, size_t(n), &header, &payload))
            continue;  // not ours; nothing sensible to answer
        handle(header, payload, header.length);
    }
}

void ControlServer::handle(const Header &header, const uint8_t *payload, size_t length)
{
    SimDevice &device = SimDevice::instance();
    switch (MsgType(header.type)) {
    case MsgType::Hello: {
        const HelloReply hello{kVersion, uint32_t(getpid())};
        reply(header.seq, 0, &hello, sizeof hello);
        return;
    }
    case MsgType::Attach:
        device.attach();
        reply(header.seq, 0);
        return;
    case MsgType::Detach:
        device.detach();
        reply(header.seq, 0);
        return;
    case MsgType::Push: {
        const PushResult result = device.push(payload, length);
        if (result == PushResult::Invalid) {
            reply(header.seq, -EINVAL);
            return;
        }
        const uint32_t queued = result == PushResult::Queued ? 1 : 0;
        reply(header.seq, 0, &queued, sizeof queued);
        return;
    }
    case MsgType::Stream: {
        StreamRequest request{};
        if (!readAt(payload, length, 0, &request)) {
            reply(header.seq, -EINVAL);
            return;
        }
        startStream(header.seq, request);
        return;
    }
    case MsgType::StopStream:
        m_streamStop = true;
        reply(header.seq, 0);
        return;
    case MsgType::SetWriteDelay: {
        int32_t us = 0;
        if (!readAt(payload, length, 0, &us) || us < 0) {
            reply(header.seq, -EINVAL);
            return;
        }
        device.setWriteDelayUs(us);
        reply(header.seq, 0);
        return;
    }
    case MsgType::Stats: {
        SimCounters c = device.counters();
        c.eventsDropped = m_eventsDropped;
        reply(header.seq, 0, &c, sizeof c);
        return;
    }
    case MsgType::SetOpenable: {
        uint32_t openable = 0;
        if (!readAt(payload, length, 0, &openable) || openable > 1) {
            reply(header.seq, -EINVAL);
            return;
        }
        device.setOpenable(openable != 0);
        reply(header.seq, 0);
        return;
    }
    case MsgType::ResetCounters:
        device.resetCounters();
        m_eventsDropped = 0;
        reply(header.seq, 0);
        return;
    default:
        reply(header.seq, -ENOSYS);
        return;
    }
}

void ControlServer::reply(uint32_t seq, int32_t status, const void *extra, size_t extraLength)
{
    std::vector<uint8_t> payload(sizeof(ReplyHead) + extraLength);
    const ReplyHead head{status, 0};
    std::memcpy(payload.data(), &head, sizeof head);
    if (extraLength)
        std::memcpy(payload.data() + sizeof head, extra, extraLength);
    send(pack(MsgType::Reply, seq, payload.data(), payload.size()));
}

bool ControlServer::send(const std::vector<uint8_t> &msg)
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (m_peerFd < 0)
        return false;  // nobody listening: nothing to count

    const uint64_t deadline = monotonicNs() + uint64_t(kSendTimeoutMs) * 1000000u;
    for (;;) {
        const ssize_t n = ::send(m_peerFd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == ssize_t(msg.size())) {
            m_congested = false;
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !m_congested) {
            const uint64_t now = monotonicNs();
            if (now < deadline) {
                pollfd pfd{m_peerFd, POLLOUT, 0};
                poll(&pfd, 1, int((deadline - now) / 1000000u) + 1);
                continue;
            }
            m_congested = true;
        }
        // Timed out, congested or the peer is gone (the control thread
        // notices the hangup itself).
        ++m_eventsDropped;
        return false;
    }
}

void ControlServer::onWrite(const WriteRecord &record)
{
    std::vector<uint8_t> payload;
    const size_t room = kMaxPayload - sizeof(WriteEventHead);
    const size_t carried = std::min(record.bytes.size(), room);
    const WriteEventHead head{record.timestampNs, record.index,
                              uint32_t(record.bytes.size()), uint32_t(carried)};
    payload.resize(sizeof head + carried);
    std::memcpy(payload.data(), &head, sizeof head);
    std::memcpy(payload.data() + sizeof head, record.bytes.data(), carried);
    send(pack(MsgType::WriteEvent, 0, payload.data(), payload.size()));
}

void ControlServer::startStream(uint32_t seq, StreamRequest request)
{
    if (request.reportLength == 0)
        request.reportLength = kStreamReportMin;
    if (request.reportLength < kStreamReportMin || request.reportLength > kMaxReportLength) {
        reply(seq, -EINVAL);
        return;
    }
    if (m_streamRunning) {
        reply(seq, -EBUSY);
        return;
    }

    // The reply goes out before the stream starts, so the controller always
    // sees it ahead of the StreamDone event.
    reply(seq, 0);
    m_streamStop = false;
    m_streamRunning = true;
    startQuietThread([this, request] { streamMain(request); }).detach();
}

// Sleeps until `deadlineNs`, waking every kStopCheckNs to notice a stop.
bool sleepUntil(uint64_t deadlineNs, const std::atomic<bool> &stop)
{
    for (;;) {
        if (stop)
            return false;
        const uint64_t now = monotonicNs();
        if (now >= deadlineNs)
            return true;
        const uint64_t wake = std::min(deadlineNs, now + kStopCheckNs);
        timespec ts{};
        ts.tv_sec = time_t(wake / 1000000000u);
        ts.tv_nsec = long(wake % 1000000000u);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
}

void ControlServer::streamMain(StreamRequest request)
{
    SimDevice &device = SimDevice::instance();
    StreamDone done{};
    const uint64_t rate = request.ratePerSecond;
    // A device's reports reach the hidraw queue from the USB interrupt, on
    // time however busy the machine's tasks are; a stream that wakes late
    // would instead push its missed slots in one burst, which no device
    // does. At a real-time priority the stream keeps its slots: paced at no
    // more than a high-speed device's 8000 reports/s it sleeps between
    // reports and takes next to nothing from the program. An unpaced stream
    // keeps the usual priority, and so does a stream where the machine
    // refuses it; how late the pushes came is reported either way.
    if (rate > 0 && rate <= 8000) {
        const sched_param realTime{1};
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime);
    }
    done.requested = request.count;
    done.startNs = monotonicNs();

    uint8_t report[kMaxReportLength];
    for (uint32_t i = 0; i < request.count; ++i) {
        uint64_t slotNs = 0;
        if (rate > 0) {
            // Absolute slots from the start time, so a late wake-up never
            // shifts the reports after it. Split to keep i * 1e9 in range.
            slotNs = done.startNs + (i / rate) * 1000000000u + (uint64_t(i % rate) * 1000000000u) / rate;
            if (!sleepUntil(slotNs, m_streamStop))
                break;
        } else if (m_streamStop) {
            break;
        }
        const uint64_t pushNs = monotonicNs();
        if (rate > 0)
            done.lateUs = std::max(done.lateUs, uint32_t(std::min<uint64_t>((pushNs - slotNs) / 1000, UINT32_MAX)));
        encodeStreamReport(report, request.reportLength, request.firstSequence + i, pushNs);
        const PushResult result = device.push(report, request.reportLength);
        ++done.generated;
        if (result == PushResult::Queued)
            ++done.queued;
        else
            ++done.dropped;
    }

    done.endNs = monotonicNs();
    done.stopped = done.generated < done.requested ? 1 : 0;
    // Cleared before the event so the controller may start the next stream
    // as soon as it sees this one end; this thread only sends from here on.
    m_streamRunning = false;
    send(pack(MsgType::StreamDoneEvent, 0, &done, sizeof done));
}

} // namespace

void ensureControlServer()
{
    static std::once_flag once;
    std::call_once(once, [] { ControlServer::instance().start(); });
}

} // namespace sim

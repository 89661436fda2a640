/*
 * Acts as one client of the bridge: three bound sockets receive, a fourth sends, and a thread of
 * its own notes what arrives and when. The constructors open the sockets and start that thread,
 * which runs until the destructor stops it. Arrivals pass from the thread to the test under
 * m_mutex, and arrivals() hands out a copy. tally() then works out losses, gaps and disorder from
 * such a copy, and registerWithBridge() gets the stream going beforehand.
 */
#include "streamclient.h"

#include "loopback.h"
#include "simclient.h"

#include <QDeadlineTimer>
#include <QTest>

#include <algorithm>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// address:port for bind and sendto; false for text that is no address.
bool endpoint(const QString &text, quint16 port, sockaddr_storage *out, socklen_t *length)
{
    *out = {};
    const QByteArray latin = text.toLatin1();
    // An IPv6 address may name its interface after a percent sign, as in "fe80::1%veth0".
    // inet_pton() does not accept that part, so it is cut off here and becomes the scope id below.
    const int percent = latin.indexOf('%');
    const QByteArray host = percent < 0 ? latin : latin.left(percent);
    auto *v4 = reinterpret_cast<sockaddr_in *>(out);
    if (inet_pton(AF_INET, host.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *length = sizeof *v4;
        return true;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET6, host.constData(), &v6->sin6_addr) != 1)
        return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (percent >= 0)
        v6->sin6_scope_id = if_nametoindex(latin.mid(percent + 1).constData());
    *length = sizeof *v6;
    return true;
}

int bindTo(const QString &text, quint16 port)
{
    sockaddr_storage address;
    socklen_t length = 0;
    if (!endpoint(text, port, &address, &length))
        return -1;
    const int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int big = 4 << 20;
    // The forced variant may exceed the system's limit but needs the privilege for it. Otherwise
    // the plain option asks for the same 4 MiB (4 << 20 bytes) and the kernel caps it.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

QString text(in_addr address)
{
    char buffer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, buffer, sizeof buffer);
    return QString::fromLatin1(buffer);
}
} // namespace

StreamClient::StreamClient(in_addr self, in_addr bridge, quint16 listen, const quint16 ports[3])
    : m_listen(listen)
{
    open(text(self), text(bridge), ports);
}

StreamClient::StreamClient(const QString &self, const QString &bridge, quint16 listen, const quint16 ports[3])
    : m_listen(listen)
{
    open(self, bridge, ports);
}

void StreamClient::open(const QString &self, const QString &bridge, const quint16 ports[3])
{
    m_valid = endpoint(bridge, m_listen, &m_bridge, &m_bridgeLength);
    for (int i = 0; i < 3; ++i) {
        m_fds[i] = bindTo(self, ports[i]);
        m_valid = m_valid && m_fds[i] >= 0;
    }
    m_send = bindTo(self, 0);
    m_valid = m_valid && m_send >= 0;
    // Started last, as it reads m_fds, and started even when a socket failed: poll() skips
    // negative descriptors, and the destructor can join in every case.
    m_thread = std::thread([this] { receive(); });
}

bool StreamClient::connectReports()
{
    // A connected UDP socket takes datagrams only from the address and port it is connected to,
    // here the bridge's listen port.
    for (int fd : m_fds)
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&m_bridge), m_bridgeLength) != 0)
            return false;
    return true;
}

StreamClient::~StreamClient()
{
    // The thread must have ended before the sockets close, or it could poll a descriptor number
    // already in use for something else.
    m_stop = true;
    m_thread.join();
    for (int fd : m_fds)
        if (fd >= 0)
            ::close(fd);
    if (m_send >= 0)
        ::close(m_send);
}

void StreamClient::send(const QByteArray &datagram) const
{
    ::sendto(m_send, datagram.constData(), size_t(datagram.size()), 0,
             reinterpret_cast<const sockaddr *>(&m_bridge), m_bridgeLength);
}

void StreamClient::keepAlive() const
{
    send(QByteArray::fromHex("a0a04b41"));
}

std::vector<StreamClient::Arrival> StreamClient::arrivals() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_arrivals;
}

void StreamClient::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_arrivals.clear();
    for (auto &count : m_count)
        count = 0;
}

void StreamClient::receive()
{
    pollfd fds[3];
    for (int i = 0; i < 3; ++i)
        fds[i] = {m_fds[i], POLLIN, 0};
    char buffer[2048];
    while (!m_stop) {
        // The 20 ms limit lets the loop notice m_stop when nothing arrives.
        if (::poll(fds, 3, 20) <= 0)
            continue;
        for (int i = 0; i < 3; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            // Reads until the socket is empty, so a burst is taken in one go.
            for (;;) {
                const ssize_t n = ::recv(m_fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
                if (n < 0)
                    break;
                // Taken straight after the read, so that decoding and waiting for the lock do not
                // add to it.
                const qint64 at = SimDeviceClient::monotonicNs();
                ++m_count[i];
                // Every datagram is counted, but only those of 12 bytes on the first port are
                // decoded: two bytes in front, then a report of 10.
                if (i != 0 || n != 12)
                    continue;
                const auto stamp = SimDeviceClient::decodeStreamReport(QByteArray(buffer + 2, 10), at);
                if (stamp.valid) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_arrivals.push_back({stamp.sequence, at});
                }
            }
        }
    }
}

// Looks at the sequence numbers from first up to first + count - 1. With first 100 and count 5,
// the arrivals 100, 101, 103, 102, 102 give one missing (104) and two out of order: 102 after 103,
// and its repeat.
StreamTally tally(const std::vector<StreamClient::Arrival> &arrivals, quint32 first, quint32 count)
{
    StreamTally t;
    std::vector<bool> seen(count, false);
    quint64 inRange = 0;
    const StreamClient::Arrival *previous = nullptr;
    for (const StreamClient::Arrival &a : arrivals) {
        // The first test keeps the unsigned subtraction from wrapping, and subtracting avoids an
        // overflow in first + count.
        if (a.sequence < first || a.sequence - first >= count)
            continue;
        if (!seen[a.sequence - first]) {
            seen[a.sequence - first] = true;
            ++inRange;
        }
        if (previous) {
            // Measured between neighbouring arrivals in range, so silence before the first or
            // after the last does not show.
            t.longestGapMs = std::max(t.longestGapMs, double(a.atNs - previous->atNs) / 1e6);
            t.outOfOrder += a.sequence <= previous->sequence;
        }
        previous = &a;
    }
    t.missing = count - inRange;
    return t;
}

bool registerWithBridge(StreamClient &client, SimDeviceClient &sim, int timeoutMs)
{
    QDeadlineTimer registering(timeoutMs);
    // A datagram on the first port is the proof of registration. Each round sends a keep-alive and
    // then pushes a report for the bridge to pass on. It takes about 60 ms, so the time limit can
    // be overrun by that much.
    while (client.datagramsOn(0) == 0 && !registering.hasExpired()) {
        client.keepAlive();
        QTest::qWait(30);
        sim.push(QByteArray(10, 0));
        QTest::qWait(30);
    }
    return client.datagramsOn(0) > 0;
}

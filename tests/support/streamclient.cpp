#include "streamclient.h"

#include "loopback.h"
#include "simclient.h"

#include <algorithm>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

StreamClient::StreamClient(in_addr self, in_addr bridge, quint16 listen, const quint16 ports[3])
    : m_bridge(bridge), m_listen(listen)
{
    m_valid = true;
    for (int i = 0; i < 3; ++i) {
        m_fds[i] = bindUdp(self, ports[i]);
        m_valid = m_valid && m_fds[i] >= 0;
    }
    m_send = bindUdp(self, 0);
    m_valid = m_valid && m_send >= 0;
    m_thread = std::thread([this] { receive(); });
}

StreamClient::~StreamClient()
{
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
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_listen);
    to.sin_addr = m_bridge;
    ::sendto(m_send, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<sockaddr *>(&to),
             sizeof to);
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
        if (::poll(fds, 3, 20) <= 0)
            continue;
        for (int i = 0; i < 3; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            for (;;) {
                const ssize_t n = ::recv(m_fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
                if (n < 0)
                    break;
                const qint64 at = SimDeviceClient::monotonicNs();
                ++m_count[i];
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

StreamTally tally(const std::vector<StreamClient::Arrival> &arrivals, quint32 first, quint32 count)
{
    StreamTally t;
    std::vector<bool> seen(count, false);
    quint64 inRange = 0;
    const StreamClient::Arrival *previous = nullptr;
    for (const StreamClient::Arrival &a : arrivals) {
        if (a.sequence < first || a.sequence - first >= count)
            continue;
        if (!seen[a.sequence - first]) {
            seen[a.sequence - first] = true;
            ++inRange;
        }
        if (previous) {
            t.longestGapMs = std::max(t.longestGapMs, double(a.atNs - previous->atNs) / 1e6);
            t.outOfOrder += a.sequence <= previous->sequence;
        }
        previous = &a;
    }
    t.missing = count - inRange;
    return t;
}

#ifndef CORVANE_TEST_STREAMCLIENT_H
#define CORVANE_TEST_STREAMCLIENT_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

// A client program of the real bridge on one IPv4 address: it receives on
// the three client ports there, on a thread of its own so that nothing the
// test does meanwhile delays or loses a datagram, and records the streamed
// reports (see SimDeviceClient::stream) that arrive on its METERING port.
// Its sockets belong to the network namespace the caller is in when it is
// made.
class StreamClient
{
public:
    struct Arrival {
        quint32 sequence;
        qint64 atNs; // CLOCK_MONOTONIC
    };

    // Sends to the bridge at bridge:listen, receives on self:ports[0..2].
    StreamClient(in_addr self, in_addr bridge, quint16 listen, const quint16 ports[3]);
    // The same for address texts, IPv4 or IPv6 ("fe80::2%eth0" with its
    // interface).
    StreamClient(const QString &self, const QString &bridge, quint16 listen, const quint16 ports[3]);
    ~StreamClient();
    StreamClient(const StreamClient &) = delete;
    StreamClient &operator=(const StreamClient &) = delete;

    bool valid() const { return m_valid; }
    // Connects the three receiving sockets to the bridge's address and
    // LISTEN port, as a client does that takes its reports only from the
    // address it sends to: the kernel then drops reports from any other.
    bool connectReports();
    void send(const QByteArray &datagram) const;
    void keepAlive() const;

    // Streamed reports seen on METERING so far, in arrival order.
    std::vector<Arrival> arrivals() const;
    quint64 datagramsOn(int port) const { return m_count[port]; }
    quint64 datagramsTotal() const { return m_count[0] + m_count[1] + m_count[2]; }
    void clear();

private:
    void open(const QString &self, const QString &bridge, const quint16 ports[3]);
    void receive();

    sockaddr_storage m_bridge{};
    socklen_t m_bridgeLength = 0;
    quint16 m_listen;
    int m_fds[3] = {-1, -1, -1};
    int m_send = -1;
    bool m_valid = false;
    std::atomic<bool> m_stop{false};
    std::atomic<quint64> m_count[3] = {{0}, {0}, {0}};
    mutable std::mutex m_mutex;
    std::vector<Arrival> m_arrivals;
    std::thread m_thread;
};

class SimDeviceClient;

// Registers `client` with a running bridge: keep-alives until a report that
// the simulated device pushes comes back on METERING. False if none did.
bool registerWithBridge(StreamClient &client, SimDeviceClient &sim, int timeoutMs);

// The longest time between two consecutive arrivals, in ms, and the
// sequence numbers in [first, first + count) that never arrived.
struct StreamTally {
    double longestGapMs = 0;
    quint64 missing = 0;
    quint64 outOfOrder = 0;
};
StreamTally tally(const std::vector<StreamClient::Arrival> &arrivals, quint32 first, quint32 count);

#endif

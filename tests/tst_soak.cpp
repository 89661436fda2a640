// A soak of the real program with the simulated device and UDP clients on
// loopback, bounded in time (CORVANE_SOAK_SECONDS: 150 by default on the Qt 5
// build, 90 on the Qt 6 build, whose sources are the same: the Qt 5 build's
// is the long soak, the Qt 6 build's looks for what Qt 6 does otherwise).
//
// The device streams 1000 reports a second (each with its sequence number
// and the time it was queued) to 8 clients on 127.0.0.11 to .18, which send
// keep-alives all the time and payloads while the bridge runs. Every few
// seconds the device is unplugged and plugged back, and Auto Connect starts
// the bridge again. Some runs bring floods: junk without the A0 A0 header from
// thousands of distinct 127.1.y.z addresses (with some 64 KiB datagrams), or
// keep-alives and payloads from a bounded number of 127.2.0.z addresses that
// thereby become clients for 20 seconds. One run lasts past those 20 seconds,
// so that its flood clients go stale and are dropped on the way. Metering-only
// reports (byte 1 0xF0) are pushed in between the streamed ones.
//
// Afterwards the test asserts invariants, never timings. It judges what the
// program did with what reached it: a datagram that the kernel dropped at the
// full LISTEN socket never reached the program, and a report that the device
// queue dropped while this test's own floods held the cores was never read by
// it. Neither is the program's fault; both are counted and printed.
//  - the program is alive, the same process as at the start;
//  - in every run (plug-in to unplug) each client got, on each of its three
//    ports, an ordered run of sequence numbers from its first report after
//    it registered to the last report the bridge read before the unplug, the
//    same last one for every client. A number is missing only where the
//    device queue dropped it, in a run with a flood: then it is missing at
//    every client alike, and no more are missing than the queue dropped. A
//    quiet run misses none;
//  - metering-only reports reached every client on METERING only, in order;
//  - every payload sent while the device was open reached the device at most
//    once, as the 11-byte output report its bytes make, and nothing else
//    did; no more payloads of a run are missing than the kernel dropped at
//    the LISTEN socket in that run (none in a run where it dropped none);
//  - exactly the flood clients of the long run went OFFLINE, none of ours;
//  - resident memory at the end is within a few MiB of the figure after the
//    first two fifths of the soak (a minute of the default 150 s).
// The figures are printed.

#include "loopback.h"
#include "program.h"
#include "simclient.h"
#include "budget.h"

#include <QRandomGenerator>
#include <QtTest>
#include <QUdpSocket>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int ClientCount = 8;
constexpr quint32 ReportRate = 1000;
constexpr int KeepAliveMs = 250;        // while running
constexpr int RegisterKeepAliveMs = 40; // right after a plug-in
constexpr int PayloadIntervalMs = 40;   // per client: 200 payloads a second in all
constexpr int MeteringOnlyIntervalMs = 100;
constexpr int JunkAddresses = 4096;     // distinct 127.1.y.z senders of junk

int setting(const char *name, int fallback)
{
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariableIntValue(name) : fallback;
}
// The floods, overridable for measurements by hand. Each header-flood
// client costs the bridge three datagrams per report for 20 s (or until the
// next unplug), so their number stays small; junk costs one read each.
const int HeaderFloodClients = setting("CORVANE_SOAK_FLOOD_CLIENTS", 4); // 127.2.0.z clients per header flood
// The junk flood is sized to the cores the test may use: 10000 a second
// from four cores on, 2500 a core below. The program reads junk as fast as
// it comes on any of them; more than the cores can send only fills the
// LISTEN socket's buffer, which then drops what no one could have read.
const int JunkPerSecond = setting("CORVANE_SOAK_JUNK_RATE", 2500 * std::min(TestBudget::usableCores(), 4));
const int BigJunkPerSecond = setting("CORVANE_SOAK_BIG_JUNK_RATE", 5); // 64 KiB junk datagrams among them
constexpr qint64 MaxRssGrowthKiB = 4 * 1024;
constexpr int MaxRuns = 64;

qint64 nowNs() { return SimDeviceClient::monotonicNs(); }
// Datagrams the kernel dropped on the UDP sockets bound to `port` because
// their receive buffer was full (the last column of /proc/net/udp6).
quint64 socketDrops(quint16 port)
{
    quint64 drops = 0;
    for (const char *table : {"/proc/net/udp6", "/proc/net/udp"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            if (fields.size() < 13)
                continue;
            const QByteArray local = fields[1];
            bool ok = false;
            if (local.mid(local.indexOf(':') + 1).toUInt(&ok, 16) == port && ok)
                drops += fields.last().toULongLong();
        }
    }
    return drops;
}

// The run a report belongs to: plug-ins are numbered from 0, and a report is
// queued only while the bridge has the device open, after its plug-in and
// before the next one.
class RunClock
{
public:
    void plugIn(qint64 ns)
    {
        const int n = m_count.load();
        m_attachNs[size_t(n)].store(ns);
        m_count.store(n + 1);
    }
    int count() const { return m_count.load(); }
    int runAt(qint64 ns) const
    {
        int run = -1;
        const int n = m_count.load();
        for (int i = 0; i < n && m_attachNs[size_t(i)].load() <= ns; ++i)
            run = i;
        return run;
    }

private:
    std::array<std::atomic<qint64>, MaxRuns + 1> m_attachNs{};
    std::atomic<int> m_count{0};
};

// What one client socket got in one run.
struct Tally {
    quint64 count = 0;
    quint32 first = 0;
    quint32 last = 0;
    // The numbers missing between first and last, as [from, to] ranges.
    std::vector<std::pair<quint32, quint32>> gaps;
    quint64 meteringOnly = 0;
    quint32 lastMeteringOnly = 0;
};

// Collects what went wrong, with the first few in detail.
class Faults
{
public:
    void add(const QString &text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_texts.size() < 40)
            m_texts.append(text);
        ++m_count;
    }
    int count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    QString text() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return QStringLiteral("%1 faults:\n").arg(m_count) + m_texts.join(QLatin1Char('\n'));
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_texts;
    int m_count = 0;
};

const char *const PortNames[3] = {"METERING", "CONFIG", "CUSTOM"};

// Receives on the three ports of every client, in a thread of its own, and
// checks each report against the one before on the same socket as it comes.
class Receiver
{
public:
    Receiver(const RunClock &clock, Faults &faults, const std::vector<int> &fds)
        : m_clock(clock), m_faults(faults), m_fds(fds), m_tallies(fds.size())
    {
        m_thread = std::thread([this] { run(); });
    }
    ~Receiver() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    // Tallies of socket `index` (client * 3 + port), one per run.
    std::vector<Tally> tallies(size_t index) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tallies[index];
    }
    quint64 malformed() const { return m_malformed; }

private:
    void run()
    {
        std::vector<pollfd> polls;
        for (int fd : m_fds)
            polls.push_back({fd, POLLIN, 0});
        constexpr int Batch = 64;
        std::array<std::array<unsigned char, 64>, Batch> buffers{};
        std::array<iovec, Batch> iov{};
        std::array<mmsghdr, Batch> msgs{};
        while (!m_stop) {
            if (::poll(polls.data(), nfds_t(polls.size()), 50) <= 0)
                continue;
            for (size_t i = 0; i < polls.size(); ++i) {
                if (!(polls[i].revents & POLLIN))
                    continue;
                for (;;) {
                    for (int b = 0; b < Batch; ++b) {
                        iov[size_t(b)] = {buffers[size_t(b)].data(), buffers[size_t(b)].size()};
                        msgs[size_t(b)] = {};
                        msgs[size_t(b)].msg_hdr.msg_iov = &iov[size_t(b)];
                        msgs[size_t(b)].msg_hdr.msg_iovlen = 1;
                    }
                    const int n = ::recvmmsg(m_fds[i], msgs.data(), Batch, MSG_DONTWAIT, nullptr);
                    if (n <= 0)
                        break;
                    const qint64 at = nowNs();
                    std::lock_guard<std::mutex> lock(m_mutex);
                    for (int b = 0; b < n; ++b)
                        take(i, buffers[size_t(b)].data(), msgs[size_t(b)].msg_len, at);
                    if (n < Batch)
                        break;
                }
            }
        }
    }

    void take(size_t socket, const unsigned char *d, unsigned size, qint64 at)
    {
        const int client = int(socket / 3);
        const int port = int(socket % 3);
        if (size != 12 || d[0] != 0xA0 || d[1] != 0xA0) {
            ++m_malformed;
            m_faults.add(QStringLiteral("client %1 %2: a datagram of %3 bytes that is not A0 A0 + report")
                             .arg(client).arg(QLatin1String(PortNames[port])).arg(size));
            return;
        }
        const unsigned char *report = d + 2;
        uint32_t sequence = 0;
        uint64_t stampUs = 0;
        if (report[1] == 0xF0) {
            // Metering-only: our pushes carry an id and the push time.
            sequence = uint32_t(report[0]) | uint32_t(report[2]) << 8 | uint32_t(report[3]) << 16 |
                       uint32_t(report[4]) << 24;
            for (int k = 0; k < 5; ++k)
                stampUs |= uint64_t(report[5 + k]) << (8 * k);
        } else if (!SimProto::decodeStreamReport(report, 10, &sequence, &stampUs)) {
            m_faults.add(QStringLiteral("client %1: undecodable report").arg(client));
            return;
        }
        const qint64 queuedNs = qint64(SimProto::expandStamp(stampUs, uint64_t(at)));
        const int run = m_clock.runAt(queuedNs);
        if (run < 0) {
            m_faults.add(QStringLiteral("client %1: a report from before the first plug-in").arg(client));
            return;
        }
        std::vector<Tally> &runs = m_tallies[socket];
        if (runs.size() <= size_t(run))
            runs.resize(size_t(run) + 1);
        Tally &t = runs[size_t(run)];

        if (report[1] == 0xF0) {
            if (port != 0)
                m_faults.add(QStringLiteral("client %1: metering-only report %2 on %3")
                                 .arg(client).arg(sequence).arg(QLatin1String(PortNames[port])));
            else if (t.meteringOnly && sequence != t.lastMeteringOnly + 1)
                m_faults.add(QStringLiteral("client %1 run %2: metering-only %3 after %4")
                                 .arg(client).arg(run).arg(sequence).arg(t.lastMeteringOnly));
            ++t.meteringOnly;
            t.lastMeteringOnly = sequence;
            return;
        }
        if (t.count == 0) {
            t.first = sequence;
        } else if (sequence <= t.last) {
            m_faults.add(QStringLiteral("client %1 %2 run %3: report %4 after %5")
                             .arg(client).arg(QLatin1String(PortNames[port])).arg(run).arg(sequence).arg(t.last));
            return;
        } else if (sequence != t.last + 1) {
            // Judged at the end, against what the device queue dropped.
            t.gaps.emplace_back(t.last + 1, sequence - 1);
        }
        t.last = sequence;
        ++t.count;
    }

    const RunClock &m_clock;
    Faults &m_faults;
    std::vector<int> m_fds;
    mutable std::mutex m_mutex;
    std::vector<std::vector<Tally>> m_tallies;
    std::atomic<quint64> m_malformed{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Every payload sent, by (kind, sender, number), with the output report it
// must become.
struct Payload {
    QByteArray expected; // 11 bytes
    bool written = false;
};
using PayloadKey = std::tuple<char, int, quint32>;

class Ledger
{
public:
    void add(char kind, int sender, quint32 number, const QByteArray &datagram)
    {
        QByteArray expected(11, 0);
        for (int k = 1; k < 11; ++k)
            expected[k] = k + 1 < datagram.size() ? datagram[k + 1] : char(0);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_payloads[{kind, sender, number}] = Payload{expected, false};
    }
    int size() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(m_payloads.size());
    }
    // Marks a device write; returns a fault text, empty when it is one.
    QString written(const QByteArray &bytes)
    {
        if (bytes.size() != 11 || bytes[0] != 0)
            return QStringLiteral("a write of %1 bytes: %2").arg(bytes.size()).arg(QString::fromLatin1(bytes.toHex()));
        quint32 number = 0;
        std::memcpy(&number, bytes.constData() + 3, 4);
        const PayloadKey key{bytes[1], int(quint8(bytes[2])), number};
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_payloads.find(key);
        if (it == m_payloads.end())
            return QStringLiteral("a write that no payload makes: %1").arg(QString::fromLatin1(bytes.toHex()));
        if (it->second.written)
            return QStringLiteral("a payload written twice: %1").arg(QString::fromLatin1(bytes.toHex()));
        if (it->second.expected != bytes)
            return QStringLiteral("payload written as %1, not %2")
                .arg(QString::fromLatin1(bytes.toHex()), QString::fromLatin1(it->second.expected.toHex()));
        it->second.written = true;
        ++m_written;
        return {};
    }
    int writtenCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_written;
    }
    QStringList missing() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QStringList out;
        for (const auto &entry : m_payloads)
            if (!entry.second.written && out.size() < 10)
                out.append(QString::fromLatin1(entry.second.expected.toHex()));
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::map<PayloadKey, Payload> m_payloads;
    int m_written = 0;
};

// Payload datagram `number` of a sender: A0 A0, the kind, the sender, the
// number (little-endian), then bytes that depend on the number, 8 to 40
// bytes in all, so that short ones are zero-filled and long ones cut.
QByteArray payload(char kind, int sender, quint32 number)
{
    const int size = 8 + int(number % 33);
    QByteArray d(size, char(0xEE));
    d[0] = char(0xA0);
    d[1] = char(0xA0);
    d[2] = kind;
    d[3] = char(sender);
    std::memcpy(d.data() + 4, &number, 4);
    for (int i = 8; i < size && i < 12; ++i)
        d[i] = char((number * 2654435761u) >> (8 * (i - 8)));
    return d;
}

// The eight clients' sending side, in a thread of its own: keep-alives all
// the time (some with a tail, which keeps them keep-alives), payloads while
// `payloads` is set.
class Senders
{
public:
    Senders(quint16 listen, Ledger &ledger) : m_listen(listen), m_ledger(ledger)
    {
        for (int c = 0; c < ClientCount; ++c)
            m_fds[size_t(c)] = bindUdp(ipv4(127, 0, 0, quint8(11 + c)), 0);
        m_thread = std::thread([this] { run(); });
    }
    ~Senders()
    {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds)
            ::close(fd);
    }
    bool ok() const
    {
        return std::all_of(m_fds.begin(), m_fds.end(), [](int fd) { return fd >= 0; });
    }

    std::atomic<bool> registering{true};
    // Payloads flow while set; setPayloads(false) returns once the thread
    // has seen it, so that no payload goes out after that.
    void setPayloads(bool on)
    {
        m_payloads = on;
        const quint64 seen = m_passes.load();
        while (m_passes.load() < seen + 2)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    quint64 keepAlives() const { return m_keepAlives; }
    quint64 payloadsSent() const { return m_payloadsSent; }

private:
    void send(int c, const QByteArray &datagram) { sendToLoopback(m_fds[size_t(c)], m_listen, datagram); }
    void run()
    {
        std::array<qint64, ClientCount> nextKeepAlive{};
        std::array<qint64, ClientCount> nextPayload{};
        std::array<quint32, ClientCount> numbers{};
        quint32 tail = 0;
        while (!m_stop) {
            const qint64 now = nowNs();
            const qint64 keepAliveNs = qint64(registering ? RegisterKeepAliveMs : KeepAliveMs) * 1000000;
            const bool payloads = m_payloads;
            for (int c = 0; c < ClientCount; ++c) {
                if (now >= nextKeepAlive[size_t(c)]) {
                    QByteArray ka = QByteArray::fromHex("a0a04b41");
                    ka.append(int(tail++ % 9), char(0x55));
                    send(c, ka);
                    ++m_keepAlives;
                    nextKeepAlive[size_t(c)] = now + keepAliveNs - c * 1000000;
                }
                if (!payloads) {
                    nextPayload[size_t(c)] = now + c * 3000000;
                } else if (now >= nextPayload[size_t(c)]) {
                    const quint32 number = numbers[size_t(c)]++;
                    const QByteArray d = payload('P', c, number);
                    m_ledger.add('P', c, number, d);
                    send(c, d);
                    ++m_payloadsSent;
                    nextPayload[size_t(c)] = now + qint64(PayloadIntervalMs) * 1000000;
                }
            }
            ++m_passes;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    quint16 m_listen;
    Ledger &m_ledger;
    std::array<int, ClientCount> m_fds{};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_payloads{false};
    std::atomic<quint64> m_passes{0};
    std::atomic<quint64> m_keepAlives{0};
    std::atomic<quint64> m_payloadsSent{0};
    std::thread m_thread;
};

// Floods from many source addresses through one socket: each datagram's
// source address is picked with IP_PKTINFO.
class Flood
{
public:
    explicit Flood(quint16 listen) : m_listen(listen)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        m_thread = std::thread([this] { run(); });
    }
    ~Flood()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }

    std::atomic<bool> junk{false};

    // Sends a keep-alive and a payload from `count` addresses 127.2.0.z not
    // used before; the payloads go into `ledger`.
    void headerFlood(int count, Ledger &ledger)
    {
        for (int i = 0; i < count; ++i) {
            const int n = m_headerClients++;
            const int z = 1 + n % 250;
            const in_addr from = ipv4(127, 2, quint8(n / 250), quint8(z));
            QByteArray ka = QByteArray::fromHex("a0a04b41");
            ka.append(i % 5, char(0x33));
            sendFrom(from, ka);
            const QByteArray d = payload('F', z, quint32(n));
            ledger.add('F', z, quint32(n), d);
            sendFrom(from, d);
        }
    }
    int headerClients() const { return m_headerClients; }
    quint64 junkSent() const { return m_junkSent; }
    quint64 bigJunkSent() const { return m_bigJunkSent; }
    int junkAddressesUsed() const { return int(std::min<quint64>(m_junkSent, JunkAddresses)); }

private:
    bool sendFrom(in_addr from, const QByteArray &datagram)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_listen);
        to.sin_addr = ipv4(127, 0, 0, 1);
        iovec iov{const_cast<char *>(datagram.constData()), size_t(datagram.size())};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = IPPROTO_IP;
        cmsg->cmsg_type = IP_PKTINFO;
        cmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = from;
        std::memcpy(CMSG_DATA(cmsg), &info, sizeof info);
        return ::sendmsg(m_fd, &msg, 0) == ssize_t(datagram.size());
    }

    quint32 random()
    {
        m_random ^= m_random << 13;
        m_random ^= m_random >> 17;
        m_random ^= m_random << 5;
        return m_random;
    }

    // Anything but a client datagram: often close to one.
    QByteArray junkDatagram(bool big)
    {
        int size = 0;
        const quint32 r = random();
        if (big)
            size = 65507;
        else if (r % 10 < 7)
            size = int(r >> 8) % 17;
        else
            size = 17 + int(r >> 8) % 1456;
        QByteArray d(size, Qt::Uninitialized);
        for (char &c : d)
            c = char(random());
        if (size >= 1 && r % 3 == 0)
            d[0] = char(0xA0);
        if (size >= 2 && d[0] == char(0xA0) && d[1] == char(0xA0))
            d[1] = char(0xA1);
        return d;
    }

    void run()
    {
        const qint64 start = nowNs();
        qint64 sent = 0;
        qint64 bigSent = 0;
        while (!m_stop) {
            if (!junk) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            // Paced by the clock, in bursts of a millisecond's worth.
            const qint64 due = (nowNs() - start) * JunkPerSecond / 1000000000;
            if (sent >= due) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (due - sent > JunkPerSecond / 100)
                sent = due - JunkPerSecond / 100; // no catching up after a pause
            const qint64 bigDue = (nowNs() - start) * BigJunkPerSecond / 1000000000;
            const bool big = bigSent < bigDue;
            if (bigDue - bigSent > 1)
                bigSent = bigDue - 1;
            const int i = int(m_junkSent % JunkAddresses);
            const in_addr from = ipv4(127, 1, quint8(1 + i / 254), quint8(1 + i % 254));
            if (sendFrom(from, junkDatagram(big))) {
                ++m_junkSent;
                if (big) {
                    ++m_bigJunkSent;
                    ++bigSent;
                }
            }
            ++sent;
        }
    }

    quint16 m_listen;
    int m_fd = -1;
    quint32 m_random = 2463534242u;
    int m_headerClients = 0;
    std::atomic<quint64> m_junkSent{0};
    std::atomic<quint64> m_bigJunkSent{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Counts the debug lines of interest in the program's log, reading it as it
// grows (it takes a line per report and client).
class LogWatch
{
public:
    explicit LogWatch(const QString &path) : m_file(path) {}
    void read()
    {
        if (!m_file.isOpen() && !m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return;
        for (;;) {
            const QByteArray chunk = m_file.read(1 << 20);
            if (chunk.isEmpty())
                break;
            m_partial += chunk;
            int start = 0;
            for (int nl; (nl = m_partial.indexOf('\n', start)) >= 0; start = nl + 1) {
                const QByteArray line = m_partial.mid(start, nl - start);
                ++lines;
                if (line.startsWith("OFFLINE: ")) {
                    ++offline;
                    if (line.contains("127.0.0."))
                        ourClientsOffline.append(QString::fromLatin1(line));
                } else if (line.startsWith("disconnecting...")) {
                    ++disconnecting;
                } else if (line.startsWith("Unable to bind")) {
                    ++bindFailures;
                }
            }
            m_partial.remove(0, start);
        }
    }

    quint64 lines = 0;
    int offline = 0;
    int disconnecting = 0;
    int bindFailures = 0;
    QStringList ourClientsOffline;

private:
    QFile m_file;
    QByteArray m_partial;
};

} // namespace

class TestSoak : public QObject
{
    Q_OBJECT

private slots:
    void soak();
};

void TestSoak::soak()
{
    const int seconds = qEnvironmentVariableIsSet("CORVANE_SOAK_SECONDS")
                            ? qEnvironmentVariableIntValue("CORVANE_SOAK_SECONDS")
                            : QT_VERSION_MAJOR == 5 ? 150 : 90;
    // The first two fifths, whose memory is the baseline, then a run that
    // outlasts the 20 s a client stays live, then more runs.
    QVERIFY2(seconds >= 90, "CORVANE_SOAK_SECONDS must be at least 90");
    const qint64 baselineMs = qint64(seconds) * 400;

    XSession x;
    QVERIFY2(x.start(XSession::Tray), qPrintable(x.error()));
    const quint16 listen = freePort();
    const quint16 ports[3] = {freePort(), freePort(), freePort()};
    Program program(x, Program::SimulatedDevice);
    program.seedBridgeSettings(listen, ports);
    // A debug line per report and client: to a file, as a session log would
    // take them, read as it grows.
    const QString logPath = program.logToFile();

    Faults faults;
    RunClock clock;
    Ledger ledger;
    std::vector<int> receiveFds;
    for (int c = 0; c < ClientCount; ++c)
        for (quint16 port : ports) {
            receiveFds.push_back(bindUdp(ipv4(127, 0, 0, quint8(11 + c)), port));
            QVERIFY2(receiveFds.back() >= 0, "cannot bind a client's receiving socket");
        }

    QVERIFY(program.start());
    const qint64 pid = program.pid();
    std::printf("Soak for %d s: program %lld, LISTEN port %u\n", seconds, pid, listen);
    std::fflush(stdout);
    SimDeviceClient sim;
    QVERIFY2(sim.connectTo(program.simSocket(), TestBudget::ms()), qPrintable(sim.lastError()));
    QVERIFY(sim.resetCounters());
    LogWatch log(logPath);

    Receiver receiver(clock, faults, receiveFds);
    Senders senders(listen, ledger);
    QVERIFY(senders.ok());
    Flood flood(listen);

    QVERIFY(sim.stream(ReportRate * quint32(seconds + 60), ReportRate));

    auto alive = [&] { return program.process.state() == QProcess::Running && program.pid() == pid; };
    // Every client has had a report of `run` on METERING.
    auto allRegistered = [&](int run, quint64 atLeast) {
        for (int c = 0; c < ClientCount; ++c) {
            const std::vector<Tally> t = receiver.tallies(size_t(c) * 3);
            if (t.size() <= size_t(run) || t[size_t(run)].count < atLeast)
                return false;
        }
        return true;
    };
    auto takeWrites = [&] {
        for (const SimDeviceClient::Write &w : sim.takeWrites()) {
            const QString fault = ledger.written(w.bytes);
            if (!fault.isEmpty())
                faults.add(fault);
        }
    };

    QElapsedTimer soakTime;
    soakTime.start();
    qint64 rssBaselineKiB = -1;
    qint64 rssEndKiB = -1;
    quint32 meteringOnlyId = 0;
    // Per run: the metering-only reports pushed, whether a flood of this
    // test's ran, and the reports that the device queue dropped (full).
    struct RunRecord {
        quint64 meteringOnly = 0;
        bool flooded = false;
        quint64 queueDrops = 0;
    };
    std::vector<RunRecord> runRecords;
    quint64 payloadsDroppedByKernel = 0; // missing payloads the LISTEN drops account for
    quint64 listenDrops = 0;
    int missingPayloads = 0; // reported so far
    int longRun = -1;
    int unplugs = 0;
    int runs = 0;
    QString stopReason;
    QStringList runLines;
    const char *const KindNames[3] = {"junk flood", "header flood", "quiet"};

    while (soakTime.elapsed() < qint64(seconds) * 1000 && runs < MaxRuns) {
        const int run = runs;
        const qint64 left = qint64(seconds) * 1000 - soakTime.elapsed();
        // One run outlasts the 20 s of its flood clients; the last is quiet,
        // like the one where memory is taken after the baseline's time.
        const bool isLong = longRun < 0 && soakTime.elapsed() > baselineMs + 5000 && left > 30000;
        const bool last = !isLong && left < 9000;
        const int kind = isLong ? 1 : last ? 2 : run % 3; // 0 junk, 1 header flood, 2 quiet

        senders.registering = true;
        const SimDeviceClient::Stats before = sim.stats();
        const int ledgerBefore = ledger.size();
        const quint64 junkBefore = flood.junkSent();
        clock.plugIn(nowNs());
        if (!sim.attach()) {
            stopReason = QStringLiteral("attach: ") + sim.lastError();
            break;
        }
        // Auto Connect opens the device within 2 s; each client registers
        // with its next keep-alive.
        QDeadlineTimer opened(TestBudget::ms());
        while (!opened.hasExpired() && !(alive() && allRegistered(run, 1)))
            QTest::qWait(10);
        if (!allRegistered(run, 1)) {
            stopReason = QStringLiteral("run %1: the bridge did not start, or a client did not register").arg(run);
            break;
        }
        senders.registering = false;
        const double cpuBefore = processCpuSeconds(pid);
        QElapsedTimer cpuTime;
        cpuTime.start();

        // Running: payloads, metering-only reports, and this run's flood.
        senders.setPayloads(true);
        if (kind == 0)
            flood.junk = true;
        if (kind == 1)
            flood.headerFlood(HeaderFloodClients, ledger);
        if (isLong)
            longRun = run;
        const int runMs = isLong ? 24000 : 3000 + int(QRandomGenerator::global()->bounded(3000));
        runRecords.push_back(RunRecord{0, kind != 2, 0});
        QElapsedTimer runTime;
        runTime.start();
        while (runTime.elapsed() < runMs && alive()) {
            QByteArray report(10, 0);
            const quint32 id = meteringOnlyId;
            const quint64 us = quint64(nowNs()) / 1000;
            report[0] = char(id);
            report[1] = char(0xF0);
            report[2] = char(id >> 8);
            report[3] = char(id >> 16);
            report[4] = char(id >> 24);
            for (int k = 0; k < 5; ++k)
                report[5 + k] = char(us >> (8 * k));
            if (sim.push(report)) {
                ++meteringOnlyId;
                ++runRecords.back().meteringOnly;
            } else if (kind == 2) {
                faults.add(QStringLiteral("run %1: a metering-only report did not fit the device queue").arg(run));
            } // else a flood of this test's held the cores: counted in the queue's drops

            takeWrites();
            log.read();
            if (rssBaselineKiB < 0 && soakTime.elapsed() >= baselineMs && kind == 2)
                rssBaselineKiB = processStatusKiB(pid, "VmRSS:");
            QTest::qWait(MeteringOnlyIntervalMs);
        }
        if (last)
            rssEndKiB = processStatusKiB(pid, "VmRSS:");
        const double cpu = 100.0 * (processCpuSeconds(pid) - cpuBefore) / (double(cpuTime.nsecsElapsed()) / 1e9);
        flood.junk = false;
        senders.setPayloads(false);

        // Before the unplug: what was sent while the device was open arrives,
        // but for as many as the kernel dropped at the full LISTEN socket
        // (the socket is this run's: the bridge binds it at each start).
        auto missingNow = [&] { return ledger.size() - ledger.writtenCount() - missingPayloads; };
        QDeadlineTimer drained(TestBudget::ms());
        while (!drained.hasExpired() && quint64(missingNow()) > socketDrops(listen)) {
            QTest::qWait(20);
            takeWrites();
        }
        QTest::qWait(100); // any still on their way
        takeWrites();
        const quint64 drops = socketDrops(listen);
        listenDrops += drops;
        if (missingNow() > 0) {
            if (quint64(missingNow()) > drops)
                faults.add(QStringLiteral("run %1: %2 payloads did not reach the device (the kernel dropped %3 "
                                          "datagrams at LISTEN), e.g. %4")
                               .arg(run)
                               .arg(missingNow())
                               .arg(drops)
                               .arg(ledger.missing().join(QLatin1Char(' '))));
            else
                payloadsDroppedByKernel += quint64(missingNow());
            missingPayloads = ledger.size() - ledger.writtenCount();
        }
        QDeadlineTimer delivered(TestBudget::ms());
        auto meteringOnlyDone = [&] {
            for (int c = 0; c < ClientCount; ++c) {
                const std::vector<Tally> t = receiver.tallies(size_t(c) * 3);
                if (t.size() <= size_t(run) || t[size_t(run)].meteringOnly < runRecords.back().meteringOnly)
                    return false;
            }
            return true;
        };
        while (!delivered.hasExpired() && !meteringOnlyDone())
            QTest::qWait(10);
        {
            const SimDeviceClient::Stats after = sim.stats();
            runRecords.back().queueDrops = after.droppedFull - before.droppedFull;
            runLines.append(QStringLiteral("  run %1 (%2, %3 s): bridge CPU %4%, %5 reports read, %6 lost to a full "
                                           "device queue, %7 payloads, %8 junk, %9 dropped at LISTEN")
                                .arg(run)
                                .arg(QLatin1String(KindNames[kind]))
                                .arg(runMs / 1000.0, 0, 'f', 1)
                                .arg(cpu, 0, 'f', 0)
                                .arg(after.reads - before.reads)
                                .arg(after.droppedFull - before.droppedFull)
                                .arg(ledger.size() - ledgerBefore)
                                .arg(flood.junkSent() - junkBefore)
                                .arg(drops));
        }

        if (!alive()) {
            stopReason = QStringLiteral("the program ended in run %1").arg(run);
            break;
        }
        if (!sim.detach()) {
            stopReason = QStringLiteral("detach: ") + sim.lastError();
            break;
        }
        ++unplugs;
        ++runs;
        QDeadlineTimer stopped(TestBudget::ms());
        while (!stopped.hasExpired() && sim.stats().openHandles != 0)
            QTest::qWait(10);
        if (sim.stats().openHandles != 0) {
            stopReason = QStringLiteral("run %1: the bridge did not let go of the unplugged device").arg(run);
            break;
        }
        senders.registering = true;
        QTest::qWait(300 + int(QRandomGenerator::global()->bounded(900)));
    }

    // The last reports in flight, then the figures.
    QTest::qWait(500);
    QVERIFY(sim.stopStream());
    SimDeviceClient::StreamResult stream;
    QVERIFY(sim.waitForStreamDone(TestBudget::ms(), &stream));
    takeWrites();
    const SimDeviceClient::Stats stats = sim.stats();
    log.read();
    const bool aliveAtEnd = alive();
    receiver.stop();
    for (int fd : receiveFds)
        ::close(fd);

    // Per run: every client's three ports end on the same last report, and
    // miss the same reports, which the device queue dropped in a flood.
    quint64 deliveredRuns = 0;
    quint64 missingEverywhere = 0;
    std::vector<quint64> received(size_t(ClientCount) * 3, 0);
    std::vector<quint64> meteringOnlyReceived(size_t(ClientCount), 0);
    quint64 coveredByRuns = 0;
    for (int run = 0; run < runs; ++run) {
        bool haveLast = false;
        quint32 last = 0;
        quint32 first = 0;
        // The numbers missing at any client of this run.
        std::set<quint32> missing;
        constexpr quint32 MaxMissing = 100000; // beyond that, one fault says enough
        auto missingOf = [&](const Tally &r) {
            std::set<quint32> numbers;
            for (const auto &gap : r.gaps)
                for (quint64 n = gap.first; n <= gap.second && numbers.size() < MaxMissing; ++n)
                    numbers.insert(quint32(n));
            return numbers;
        };
        // Each socket's tally of this run (none: count 0) and its missing numbers.
        std::vector<Tally> tallies(received.size());
        std::vector<std::set<quint32>> missingAt(received.size());
        for (size_t s = 0; s < received.size(); ++s) {
            const std::vector<Tally> t = receiver.tallies(s);
            if (t.size() > size_t(run))
                tallies[s] = t[size_t(run)];
            missingAt[s] = missingOf(tallies[s]);
            missing.insert(missingAt[s].begin(), missingAt[s].end());
        }
        for (size_t s = 0; s < received.size(); ++s) {
            if (tallies[s].count == 0) {
                faults.add(QStringLiteral("run %1: client %2 %3 got nothing")
                               .arg(run).arg(s / 3).arg(QLatin1String(PortNames[s % 3])));
                continue;
            }
            const Tally &r = tallies[s];
            // What the bridge read it sent to every client: a report missing
            // at one client in its span is missing at all of them.
            std::set<quint32> expected;
            std::copy_if(missing.begin(), missing.end(), std::inserter(expected, expected.end()),
                         [&](quint32 n) { return n >= r.first && n <= r.last; });
            if (missingAt[s] != expected)
                faults.add(QStringLiteral("run %1: client %2 %3 misses %4 of its reports %5 to %6, the clients "
                                          "together %7: some reports reached some clients only")
                               .arg(run).arg(s / 3).arg(QLatin1String(PortNames[s % 3]))
                               .arg(missingAt[s].size()).arg(r.first).arg(r.last).arg(missing.size()));
            if (!haveLast) {
                haveLast = true;
                last = r.last;
                first = r.first;
            } else if (r.last != last) {
                faults.add(QStringLiteral("run %1: client %2 %3 ends at report %4, others at %5")
                               .arg(run).arg(s / 3).arg(QLatin1String(PortNames[s % 3])).arg(r.last).arg(last));
            }
            first = std::min(first, r.first);
            received[s] += r.count;
            if (s % 3 == 0) {
                meteringOnlyReceived[s / 3] += r.meteringOnly;
                if (r.meteringOnly != runRecords[size_t(run)].meteringOnly)
                    faults.add(QStringLiteral("run %1: client %2 got %3 of %4 metering-only reports")
                                   .arg(run).arg(s / 3).arg(r.meteringOnly).arg(runRecords[size_t(run)].meteringOnly));
            }
        }
        if (haveLast) {
            ++deliveredRuns;
            coveredByRuns += quint64(last - first) + 1;
        }
        // Only the device queue loses reports, and only while a flood of
        // this test's held the cores.
        if (!missing.empty()) {
            missingEverywhere += missing.size();
            const quint64 queueDrops = runRecords[size_t(run)].queueDrops;
            const bool flooded = runRecords[size_t(run)].flooded;
            if (!flooded || missing.size() > queueDrops)
                faults.add(QStringLiteral("run %1 (%2): %3 reports missing from %4, the device queue dropped %5")
                               .arg(run)
                               .arg(QLatin1String(flooded ? "flood" : "quiet"))
                               .arg(missing.size())
                               .arg(*missing.begin())
                               .arg(queueDrops));
        }
    }
    const int expectedOffline = longRun >= 0 ? HeaderFloodClients : 0;

    std::printf("\nSoak of %d s: %d unplug cycles (Auto Connect), %d runs with reports at every client\n",
                int(soakTime.elapsed() / 1000), unplugs, int(deliveredRuns));
    std::printf("  device: %u reports generated at %u/s, %u queued to the bridge, %u while unplugged or "
                "not yet open; %llu read by the bridge; %llu lost to a full device queue\n",
                stream.generated, ReportRate, stream.queued, stream.dropped,
                static_cast<unsigned long long>(stats.reads),
                static_cast<unsigned long long>(stats.droppedFull));
    std::printf("  reports from first delivered to last delivered, summed over runs: %llu; of those missing "
                "at every client (dropped by the device queue in a flood): %llu\n",
                static_cast<unsigned long long>(coveredByRuns), static_cast<unsigned long long>(missingEverywhere));
    for (int c = 0; c < ClientCount; ++c)
        std::printf("  client 127.0.0.%d: received METERING %llu, CONFIG %llu, CUSTOM %llu; metering-only %llu\n",
                    11 + c, static_cast<unsigned long long>(received[size_t(c) * 3]),
                    static_cast<unsigned long long>(received[size_t(c) * 3 + 1]),
                    static_cast<unsigned long long>(received[size_t(c) * 3 + 2]),
                    static_cast<unsigned long long>(meteringOnlyReceived[size_t(c)]));
    std::printf("  metering-only reports pushed: %u\n", meteringOnlyId);
    std::printf("  payloads sent while the device was open: %d (%llu from our clients, %d from flood "
                "clients); written to the device: %d; all device writes: %llu\n",
                ledger.size(), static_cast<unsigned long long>(senders.payloadsSent()), flood.headerClients(),
                ledger.writtenCount(), static_cast<unsigned long long>(stats.writes));
    std::printf("  keep-alives from our clients: %llu\n", static_cast<unsigned long long>(senders.keepAlives()));
    std::printf("  junk: %llu datagrams (%llu of 65507 bytes) from %d distinct 127.1.y.z addresses at "
                "%d/s in junk runs\n",
                static_cast<unsigned long long>(flood.junkSent()),
                static_cast<unsigned long long>(flood.bigJunkSent()), flood.junkAddressesUsed(), JunkPerSecond);
    std::printf("  header floods: %d clients from distinct 127.2.0.z addresses; OFFLINE lines %d (expected %d)\n",
                flood.headerClients(), log.offline, expectedOffline);
    std::printf("  LISTEN socket: %llu datagrams dropped by the kernel (receive buffer full), %llu of them "
                "payloads that thus never reached the program\n",
                static_cast<unsigned long long>(listenDrops),
                static_cast<unsigned long long>(payloadsDroppedByKernel));
    std::printf("  debug lines: %llu; \"disconnecting...\" %d; bind failures %d\n",
                static_cast<unsigned long long>(log.lines), log.disconnecting, log.bindFailures);
    std::printf("  simulated device: %llu opens, %llu closes, %llu failed writes, %llu calls on dead handles, "
                "%llu events lost\n",
                static_cast<unsigned long long>(stats.opens), static_cast<unsigned long long>(stats.closes),
                static_cast<unsigned long long>(stats.failedWrites),
                static_cast<unsigned long long>(stats.invalidHandleCalls),
                static_cast<unsigned long long>(stats.eventsDropped));
    for (const QString &line : runLines)
        std::printf("%s\n", qPrintable(line));
    std::printf("  resident memory: %.1f MiB after %lld s, %.1f MiB at the end (peak %.1f MiB)\n",
                double(rssBaselineKiB) / 1024, baselineMs / 1000, double(rssEndKiB) / 1024,
                double(processStatusKiB(pid, "VmHWM:")) / 1024);
    std::fflush(stdout);

    QVERIFY2(stopReason.isEmpty(), qPrintable(stopReason));
    QVERIFY2(aliveAtEnd, "the program is not running at the end");
    QVERIFY2(faults.count() == 0, qPrintable(faults.text()));
    QVERIFY(unplugs >= seconds / 15); // a run lasts 3 to 6 s, and one 24 s
    QCOMPARE(stats.eventsDropped, quint64(0)); // else the write accounting is incomplete
    // Every payload that reached the program went to the device; the rest the
    // kernel dropped at the full socket (judged run by run above).
    QCOMPARE(quint64(ledger.writtenCount()) + payloadsDroppedByKernel, quint64(ledger.size()));
    QCOMPARE(stats.writes, quint64(ledger.writtenCount())); // keep-alives and junk never reach the device
    QCOMPARE(receiver.malformed(), quint64(0));
    QVERIFY2(log.ourClientsOffline.isEmpty(), qPrintable(log.ourClientsOffline.join(QLatin1Char('\n'))));
    QCOMPARE(log.offline, expectedOffline);
    QVERIFY(longRun >= 0);
    QVERIFY(rssBaselineKiB > 0 && rssEndKiB > 0);
    QVERIFY2(rssEndKiB - rssBaselineKiB <= MaxRssGrowthKiB,
             qPrintable(QStringLiteral("resident memory grew by %1 KiB").arg(rssEndKiB - rssBaselineKiB)));
}

QTEST_GUILESS_MAIN(TestSoak)
#include "tst_soak.moc"

// The cost of one admission decision with the machine's own interfaces: a
// sender seen before (a lookup in the verdict cache) and a sender seen for
// the first time (a look through the interfaces' addresses, read once over
// rtnetlink, then the cache). Prints the median of several rounds, in
// nanoseconds per decision.
//
// Then, as root, in a network namespace of its own: the longest pause of a
// 1 ms timer (as the device poll runs) on the thread that follows the
// kernel's announcements, while a VPN's 1000 routes come and go at once,
// while a link goes down and up beside them, and while a card joins and
// leaves a bridge; the tables are read whole on a thread of their own. And
// the fan-out of one Datagram to 8 IPv6 clients on three ports each, by the
// LISTEN socket and by a socket bound to the clients' interface (as the
// clients of one of two links to a subnet get theirs).

#include "bridge/admission.h"
#include "bridge/clienttable.h"
#include "bridge/linksockets.h"
#include "bridge/netlinkaddresses.h"
#include "bridge/sendbatch.h"
#include "status/refusalhistory.h"
#include "status/statustext.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QProcess>
#include <QTimer>

#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Distinct senders in 198.18.0.0/15 (benchmarking addresses), as text and
// as the socket gives them.
std::vector<std::pair<QHostAddress, QString>> senders(int count, quint32 first)
{
    std::vector<std::pair<QHostAddress, QString>> list;
    for (int i = 0; i < count; ++i) {
        const QHostAddress address(QStringLiteral("::ffff:") + QHostAddress(first + quint32(i)).toString());
        list.emplace_back(address, address.toString());
    }
    return list;
}
bool ip(const QStringList &arguments, const QByteArray &batch = QByteArray())
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    if (!batch.isEmpty()) {
        process.write(batch);
        process.closeWriteChannel();
    }
    return process.waitForFinished(60000) && process.exitCode() == 0;
}

// The poll's longest pause and its median gap, in ms, while `change` runs
// (a batch of `ip` commands) and for 300 ms after it, and how many tables
// read whole `kernel` handed over meanwhile.
void pollPause(const char *name, const QByteArray &change, NetlinkAddresses *kernel)
{
    int tables = 0;
    const QMetaObject::Connection counting =
        QObject::connect(kernel, &NetlinkAddresses::changed, [&tables] { ++tables; });
    std::vector<double> gaps;
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        gaps.push_back(double(now - last) / 1e6);
        last = now;
    });
    poll.start();
    QProcess batch;
    batch.start(QStringLiteral("ip"), {QStringLiteral("-batch"), QStringLiteral("-")});
    batch.write(change);
    batch.closeWriteChannel();
    while (batch.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    const qint64 settle = clock.elapsed() + 300;
    while (clock.elapsed() < settle)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    poll.stop();
    QObject::disconnect(counting);
    if (gaps.empty())
        return;
    std::printf("%-52s %10.2f ms (median gap %.2f ms, %zu ticks, %d tables read)\n", name,
                *std::max_element(gaps.begin(), gaps.end()), median(gaps), gaps.size(), tables);
}

QByteArray routes(const char *verb, const char *device)
{
    QByteArray batch;
    for (int i = 0; i < 1000; ++i)
        batch += QByteArray(verb) + " 10." + QByteArray::number(100 + i / 250) + "." + QByteArray::number(i % 250) +
                 ".0/24 dev " + device + "\n";
    return batch;
}

// True when it ran, in a namespace of its own.
bool routeBursts()
{
    if (unshare(CLONE_NEWNET) != 0) {
        std::printf("(route bursts: a network namespace of its own needs root)\n");
        return false;
    }
    for (const char *command : {"link set lo up", "link add cvb0 type veth peer name cvb1",
                                "link add cvb2 type veth peer name cvb3", "link set cvb0 up", "link set cvb1 up",
                                "link set cvb2 up", "link set cvb3 up", "addr add 10.99.0.1/16 dev cvb0",
                                "addr add 10.98.0.1/16 dev cvb2"})
        if (!ip(QString::fromLatin1(command).split(QLatin1Char(' ')))) {
            std::printf("(route bursts: ip %s failed)\n", command);
            return false;
        }
    Admission admission; // follows the namespace's interfaces
    auto *kernel = admission.findChild<NetlinkAddresses *>();
    pollPause("poll's longest pause, 1000 routes added at once", routes("route add", "cvb0"), kernel);
    pollPause("poll's longest pause, 1000 routes removed at once", routes("route del", "cvb0"), kernel);
    ip({QStringLiteral("-batch"), QStringLiteral("-")}, routes("route add", "cvb2"));
    pollPause("poll's longest pause, a link down and up",
              "link set cvb0 down\nlink set cvb0 up\nlink set cvb0 down\nlink set cvb0 up\n", kernel);
    pollPause("poll's longest pause, a card joins and leaves a bridge",
              "link add cvbr type bridge\nlink set cvbr up\nlink set cvb0 master cvbr\n"
              "link set cvb0 nomaster\nlink set cvb0 master cvbr\nlink set cvb0 nomaster\nlink del cvbr\n",
              kernel);
    return true;
}

// What one refresh of the tray's tooltip and the client list costs the
// window's thread (where the device poll runs), with a full table of 32
// and eight senders refused: the longest stands for the poll's pause.
void statusTexts()
{
    qint64 now = 1'000'000;
    ClientTable table;
    table.setClock([&] { return now; });
    for (int i = 0; i < ClientTable::DefaultLimit; ++i)
        table.join(QStringLiteral("::ffff:192.168.1.%1").arg(10 + i), nullptr, ReplyPath{QHostAddress(), 1});
    RefusalHistory refused;
    for (int i = 0; i < RefusalHistory::Kept; ++i)
        refused.refused(QStringLiteral("::ffff:203.0.113.%1").arg(i), 1, RefusalHistory::Reason::Outside, now);
    std::vector<double> times;
    qint64 size = 0;
    for (int round = 0; round < 2000; ++round) {
        now += 7; // all live throughout

        QElapsedTimer timer;
        timer.start();
        const QVector<ClientTable::Client> live = table.liveClients();
        const QVector<RefusalHistory::Sender> lately = refused.lately(now);
        size += StatusText::trayText({StatusText::Bridge::Running, QString()}, int(live.size()), lately, now).size();
        size += StatusText::clientList(live, lately, now).size();
        times.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
    const double longest = *std::max_element(times.begin(), times.end());
    std::printf("tooltip and list made, 32 clients and 8 refused      %10.1f us (longest %.1f us, %lld chars)\n",
                median(times), longest, static_cast<long long>(size / 2000));
}

// The namespace's lo holds the clients' addresses; each client has its
// three ports bound, so that nothing is refused.
void linkSocketFanOut()
{
    constexpr int Clients = 8;
    std::vector<int> fds;
    std::vector<std::pair<QHostAddress, quint16>> to;
    for (int c = 0; c < Clients; ++c) {
        const QString address = QStringLiteral("2001:db8:bb::%1").arg(c + 1);
        if (!ip({QStringLiteral("-6"), QStringLiteral("addr"), QStringLiteral("add"), address + QStringLiteral("/128"),
                 QStringLiteral("dev"), QStringLiteral("lo"), QStringLiteral("nodad")}))
            return;
        for (int port = 0; port < 3; ++port) {
            const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 bound{};
            bound.sin6_family = AF_INET6;
            const Q_IPV6ADDR bytes = QHostAddress(address).toIPv6Address();
            std::memcpy(&bound.sin6_addr, bytes.c, sizeof bytes.c);
            socklen_t length = sizeof bound;
            ::bind(fd, reinterpret_cast<sockaddr *>(&bound), length);
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
            fds.push_back(fd);
            to.emplace_back(QHostAddress(address), ntohs(bound.sin6_port));
        }
    }
    const int listen = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ::bind(listen, reinterpret_cast<sockaddr *>(&any), sizeof any);
    const QByteArray datagram = QByteArray::fromHex("a0a00102030405060708090a");
    const int lo = int(if_nametoindex("lo"));
    LinkSockets links;
    char drain[64];
    for (const bool byLink : {false, true}) {
        const ReplyPath path{QHostAddress(QStringLiteral("::1")), lo, true, byLink};
        std::vector<double> rounds;
        for (int round = 0; round < 9; ++round) {
            constexpr int Datagrams = 2000;
            QElapsedTimer timer;
            timer.start();
            for (int d = 0; d < Datagrams; ++d) {
                SendBatch batch(listen, AF_INET6, datagram, &links);
                for (const auto &[host, port] : to)
                    batch.add(host, port, path);
            }
            rounds.push_back(double(timer.nsecsElapsed()) / Datagrams / 1000.0);
            for (const int fd : fds)
                while (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
                }
        }
        std::printf("fan-out of one Datagram, %d IPv6 clients, %-13s %8.1f us\n", Clients,
                    byLink ? "link socket" : "LISTEN socket", median(rounds));
    }
    for (const int fd : fds)
        ::close(fd);
    ::close(listen);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Admission admission;
    // Any interface will do: the verdict is the same work whatever it is.
    const int arrival = QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo"));
    const QHostAddress to(QHostAddress::LocalHost);
    constexpr int Rounds = 9;
    constexpr int PerRound = 5000;

    std::vector<double> miss, hit;
    for (int round = 0; round < Rounds; ++round) {
        admission.forget();
        const auto fresh = senders(PerRound, 0xc6120000u + quint32(round) * PerRound);
        QElapsedTimer timer;
        timer.start();
        for (const auto &[address, text] : fresh)
            admission.judge(address, text, arrival, to);
        miss.push_back(double(timer.nsecsElapsed()) / PerRound);

        timer.restart();
        for (int again = 0; again < 4; ++again)
            for (const auto &[address, text] : fresh)
                admission.judge(address, text, arrival, to);
        hit.push_back(double(timer.nsecsElapsed()) / (4.0 * PerRound));
    }
    std::printf("admission decision, sender seen before (cache)     %10.0f ns\n", median(hit));
    std::printf("admission decision, new sender (the addresses)     %10.0f ns\n", median(miss));
    std::printf("(median of %d rounds of %d senders)\n", Rounds, PerRound);
    statusTexts();
    if (routeBursts())
        linkSocketFanOut();
    return 0;
}

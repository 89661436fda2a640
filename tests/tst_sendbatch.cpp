// All sends of one Datagram in one system call: what reaches the kernel,
// and what happens when some of the sends fail; and, through the real
// kernel in a network namespace of the test's own, the address a send
// leaves from.

#include "bridge/linksockets.h"
#include "bridge/sendbatch.h"

#include <QtTest>

#include <QProcess>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {
// A stand-in for sendmmsg that behaves as the kernel's: it takes the
// messages in order and stops at the first that fails, returning how many
// went before it, or -1 (EHOSTUNREACH) when it was the first. It may also
// take fewer than offered (`perCall`).
struct FakeKernel {
    QSet<QString> failing; // "address port" texts whose send fails
    int perCall = 1 << 30;
    int calls = 0;
    int interrupts = 0; // calls to fail with EINTR first
    QStringList attempted; // every message the kernel looked at, in order
    QStringList sent;
    // A message with control data fails with this errno, once; 0: never.
    int controlFailsWith = 0;
    QStringList controls; // the control data of every message looked at
    QList<int> fds;       // the descriptor of every message looked at
};
// A function shaped like sendmmsg has no argument for a context, so fakeSendMany finds its state
// here. init() sets it before each row; cleanup() runs after the test function has returned, so a
// batch that sends as it is destroyed still finds it.
FakeKernel *kernel = nullptr;

// Turns a destination back into text that the tests can compare, reading it from the raw address
// that SendBatch filled in.
QString describe(const msghdr &message)
{
    char text[INET6_ADDRSTRLEN] = {};
    const auto *any = static_cast<const sockaddr *>(message.msg_name);
    if (any->sa_family == AF_INET) {
        const auto *v4 = static_cast<const sockaddr_in *>(message.msg_name);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return QStringLiteral("%1 %2").arg(QLatin1String(text)).arg(ntohs(v4->sin_port));
    }
    const auto *v6 = static_cast<const sockaddr_in6 *>(message.msg_name);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    QString out = QLatin1String(text);
    // inet_ntop leaves the scope out, so it is added as a number; scope 0 means none, and "::1"
    // stays bare.
    if (v6->sin6_scope_id)
        out += QLatin1Char('%') + QString::number(v6->sin6_scope_id);
    // Both values go in with one arg() call because the address may hold a "%". With scope 1,
    // chained calls would take the "%1" of "fe80::1%1" for a place marker and put the port there.
    return QStringLiteral("%1 %2").arg(out, QString::number(ntohs(v6->sin6_port)));
}

// A message's control data as text: "none", "ipv6 SOURCE if N" or
// "ip SOURCE if N".
QString describeControl(const msghdr &message)
{
    if (!message.msg_control)
        return QStringLiteral("none");
    const cmsghdr *cmsg = CMSG_FIRSTHDR(&message);
    char text[INET6_ADDRSTRLEN] = {};
    if (cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cmsg), sizeof info);
        inet_ntop(AF_INET6, &info.ipi6_addr, text, sizeof text);
        return QStringLiteral("ipv6 %1 if %2").arg(QLatin1String(text)).arg(info.ipi6_ifindex);
    }
    if (cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cmsg), sizeof info);
        inet_ntop(AF_INET, &info.ipi_spec_dst, text, sizeof text);
        return QStringLiteral("ip %1 if %2").arg(QLatin1String(text)).arg(info.ipi_ifindex);
    }
    return QStringLiteral("other");
}

int fakeSendMany(int fd, mmsghdr *messages, unsigned int count, int)
{
    ++kernel->calls;
    if (kernel->interrupts > 0) {
        --kernel->interrupts;
        errno = EINTR;
        return -1;
    }
    int done = 0;
    for (unsigned i = 0; i < count && done < kernel->perCall; ++i) {
        const msghdr &message = messages[i].msg_hdr;
        const QString text = describe(message);
        kernel->attempted.append(text);
        kernel->controls.append(describeControl(message));
        kernel->fds.append(fd);
        if (message.msg_control && kernel->controlFailsWith && done == 0) {
            errno = std::exchange(kernel->controlFailsWith, 0);
            return -1;
        }
        if (message.msg_iovlen != 1 || message.msg_iov->iov_len != 12
            || QByteArray(static_cast<const char *>(message.msg_iov->iov_base), 12)
                   != QByteArray::fromHex("a0a00102030405060708090a"))
            qFatal("a message without the Datagram");
        if (kernel->failing.contains(text)) {
            if (done == 0) {
                errno = EHOSTUNREACH;
                return -1;
            }
            kernel->attempted.removeLast(); // looked at again by the next call
            return done;
        }
        kernel->sent.append(text);
        ++done;
    }
    return done;
}
// This process in a network namespace of its own, with 2001:db8::1 and
// 2001:db8::6 on its loopback and a veth interface of index 3; once,
// ended with the process.
bool enterNamespace()
{
    static const bool entered = [] {
        if (unshare(CLONE_NEWNET) != 0)
            return false;
        for (const char *command : {"link set lo up", "-6 addr add 2001:db8::1/128 dev lo nodad",
                                    "-6 addr add 2001:db8::6/128 dev lo nodad",
                                    "link add cvlink index 3 type veth peer name cvpeer", "link set cvlink up"}) {
            QProcess ip;
            ip.start(QStringLiteral("ip"), QString::fromLatin1(command).split(QLatin1Char(' ')));
            if (!ip.waitForFinished() || ip.exitCode() != 0)
                return false;
        }
        return true;
    }();
    return entered;
}

// A socket bound to 127.0.0.1 on a port of the kernel's choice.
int receiverOnLoopback(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), length);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    *port = ntohs(a.sin_port);
    timeval patience{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return fd;
}

// The source of the next datagram on `fd`, empty when none came.
QString nextSource(int fd)
{
    char buffer[64];
    sockaddr_storage source{};
    socklen_t length = sizeof source;
    if (::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&source), &length) <= 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr *>(&source)).toString();
}
} // namespace

class TestSendBatch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { kernel = nullptr; }
    void destinations_data();
    void destinations();
    void failedSendsArePassedOver_data();
    void failedSendsArePassedOver();
    void moreThanOneCallsWorth();
    void sourceAddress_data();
    void sourceAddress();
    void refusedSourceInABatch();
    void controlData_data();
    void controlData();
    void linkSocketsTakeNoDatagram();

private:
    FakeKernel fake;
    const QByteArray datagram = QByteArray::fromHex("a0a00102030405060708090a");
};

void TestSendBatch::init()
{
    // A fresh state for each data row, so that counts, failures and lists of one row do not leak
    // into the next.
    fake = FakeKernel();
    kernel = &fake;
}

void TestSendBatch::destinations_data()
{
    QTest::addColumn<int>("family");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("sentTo"); // empty: passed over
    // describe() prints the scope as a number, so the expected text needs the index that "lo" has
    // on this machine.
    const QString lo = QString::number(if_nametoindex("lo"));
    QTest::newRow("dual-stack, v4-mapped") << int(AF_INET6) << "::ffff:127.0.0.1" << "::ffff:127.0.0.1 18150";
    QTest::newRow("dual-stack, plain v4") << int(AF_INET6) << "127.0.0.3" << "::ffff:127.0.0.3 18150";
    QTest::newRow("dual-stack, v6") << int(AF_INET6) << "::1" << "::1 18150";
    QTest::newRow("dual-stack, link-local by name") << int(AF_INET6) << "fe80::1%lo" << "fe80::1%" + lo + " 18150";
    // No interface 7 has to exist, since the fake kernel only reads the address.
    QTest::newRow("dual-stack, link-local by number") << int(AF_INET6) << "fe80::1%7" << "fe80::1%7 18150";
    QTest::newRow("v4 socket, v4") << int(AF_INET) << "127.0.0.1" << "127.0.0.1 18150";
    QTest::newRow("v4 socket, v4-mapped") << int(AF_INET) << "::ffff:127.0.0.2" << "127.0.0.2 18150";
    // An IPv4 socket cannot reach an IPv6 address, so add() must leave nothing pending.
    QTest::newRow("v4 socket, v6") << int(AF_INET) << "::1" << "";
}

void TestSendBatch::destinations()
{
    QFETCH(int, family);
    QFETCH(QString, host);
    QFETCH(QString, sentTo);
    {
        SendBatch batch(3, family, datagram, nullptr, fakeSendMany);
        batch.add(QHostAddress(host), 18150);
        QCOMPARE(batch.pending(), sentTo.isEmpty() ? 0 : 1);
    } // sent when the batch ends
    QCOMPARE(fake.sent, sentTo.isEmpty() ? QStringList() : QStringList{sentTo});
}

void TestSendBatch::failedSendsArePassedOver_data()
{
    // Four clients on three ports; the sends listed fail.
    QTest::addColumn<QStringList>("failing");
    QTest::addColumn<int>("perCall");
    QTest::addColumn<int>("interrupts");
    QTest::addColumn<int>("calls");
    QTest::newRow("none fail, one taken per call") << QStringList() << 1 << 0 << 12;
    QTest::newRow("none fail, all at once") << QStringList() << 1000 << 0 << 1;
    QTest::newRow("the first fails") << QStringList{"::ffff:127.0.0.1 1"} << 1000 << 0 << 2;
    QTest::newRow("one in the middle") << QStringList{"::ffff:127.0.0.2 2"} << 1000 << 0 << 3;
    QTest::newRow("the last") << QStringList{"::ffff:127.0.0.4 3"} << 1000 << 0 << 2;
    // Six sends go in the first call, each of the client's three fails in a call of its own, and
    // the fifth call takes the last three.
    QTest::newRow("a whole client") << QStringList{"::ffff:127.0.0.3 1", "::ffff:127.0.0.3 2", "::ffff:127.0.0.3 3"}
                                    << 1000 << 0 << 5;
    QTest::newRow("all fail") << QStringList{"::ffff:127.0.0.1 1", "::ffff:127.0.0.1 2", "::ffff:127.0.0.1 3",
                                             "::ffff:127.0.0.2 1", "::ffff:127.0.0.2 2", "::ffff:127.0.0.2 3",
                                             "::ffff:127.0.0.3 1", "::ffff:127.0.0.3 2", "::ffff:127.0.0.3 3",
                                             "::ffff:127.0.0.4 1", "::ffff:127.0.0.4 2", "::ffff:127.0.0.4 3"}
                              << 1000 << 0 << 12;
    // The failing send is the sixth: five are taken, then -1, then five more, then the last one.
    QTest::newRow("the kernel takes five at a time") << QStringList{"::ffff:127.0.0.2 3"} << 5 << 0 << 4;
    QTest::newRow("interrupted, then all") << QStringList() << 1000 << 2 << 3;
}

void TestSendBatch::failedSendsArePassedOver()
{
    QFETCH(QStringList, failing);
    QFETCH(int, perCall);
    QFETCH(int, interrupts);
    QFETCH(int, calls);
    fake.failing = QSet<QString>(failing.cbegin(), failing.cend());
    fake.perCall = perCall;
    fake.interrupts = interrupts;

    QStringList all;
    SendBatch batch(3, AF_INET6, datagram, nullptr, fakeSendMany);
    for (int client = 1; client <= 4; ++client) {
        for (quint16 port = 1; port <= 3; ++port) {
            batch.add(QHostAddress(QStringLiteral("127.0.0.%1").arg(client)), port);
            all.append(QStringLiteral("::ffff:127.0.0.%1 %2").arg(client).arg(port));
        }
    }
    QCOMPARE(fake.calls, 0); // nothing goes out before the flush
    batch.flush();
    // Each send was tried exactly once, in order; the failing ones did not
    // keep the later ones from going out.
    QCOMPARE(fake.attempted, all);
    QStringList expected = all;
    for (const QString &f : failing)
        expected.removeAll(f);
    QCOMPARE(fake.sent, expected);
    QCOMPARE(fake.calls, calls);
    batch.flush(); // nothing left
    QCOMPARE(fake.calls, calls);
}

void TestSendBatch::moreThanOneCallsWorth()
{
    SendBatch batch(3, AF_INET6, datagram, nullptr, fakeSendMany);
    const int total = SendBatch::Capacity * 2 + 7;
    for (int i = 0; i < total; ++i)
        batch.add(QHostAddress(quint32(0x7f000000u + quint32(i / 3))), quint16(1 + i % 3));
    QCOMPARE(fake.calls, 2); // a full batch goes out at once
    batch.flush();
    QCOMPARE(fake.calls, 3);
    QCOMPARE(fake.sent.size(), total);
    QCOMPARE(fake.sent.first(), QStringLiteral("::ffff:127.0.0.0 1"));
    QCOMPARE(fake.sent.last(), QStringLiteral("::ffff:127.0.0.%1 %2").arg((total - 1) / 3).arg(1 + (total - 1) % 3));
}

void TestSendBatch::sourceAddress_data()
{
    QTest::addColumn<int>("family"); // of the sending socket
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("from"); // the client's address as it sent to it
    QTest::addColumn<QString>("seen"); // the source as the receiver sees it
    QTest::addColumn<bool>("byLink");  // by the link socket of lo

    QTest::newRow("dual-stack, v4") << int(AF_INET6) << "127.0.0.1" << "127.0.0.5" << "127.0.0.5" << false;
    QTest::newRow("dual-stack, v4-mapped") << int(AF_INET6) << "127.0.0.1" << "::ffff:127.0.0.6" << "127.0.0.6" << false;
    QTest::newRow("dual-stack, v6") << int(AF_INET6) << "2001:db8::1" << "2001:db8::6" << "2001:db8::6" << false;
    QTest::newRow("v4 socket") << int(AF_INET) << "127.0.0.1" << "127.0.0.5" << "127.0.0.5" << false;
    QTest::newRow("not known") << int(AF_INET6) << "2001:db8::1" << "" << "2001:db8::1" << false;
    // An address the machine does not hold (removed since): the send goes
    // from the kernel's choice instead of not at all.
    QTest::newRow("dual-stack, not the machine's") << int(AF_INET6) << "127.0.0.1" << "192.0.2.77" << "127.0.0.1" << false;
    QTest::newRow("v6, not the machine's") << int(AF_INET6) << "2001:db8::1" << "2001:db8::77" << "2001:db8::1" << false;
    QTest::newRow("v4 socket, not the machine's") << int(AF_INET) << "127.0.0.1" << "192.0.2.77" << "127.0.0.1" << false;
    // From the sender's port as well, which the link socket shares.
    QTest::newRow("v6 by the link socket") << int(AF_INET6) << "2001:db8::1" << "2001:db8::6" << "2001:db8::6"
                                           << true;
    QTest::newRow("v6 by the link socket, not the machine's")
        << int(AF_INET6) << "2001:db8::1" << "2001:db8::77" << "2001:db8::1" << true;
}

void TestSendBatch::sourceAddress()
{
    QFETCH(int, family);
    QFETCH(QString, to);
    QFETCH(QString, from);
    QFETCH(QString, seen);
    QFETCH(bool, byLink);
    QVERIFY2(enterNamespace(), "making a network namespace needs root (CAP_SYS_ADMIN) and iproute2");

    const QHostAddress receiverAddress(to);
    const bool v6 = receiverAddress.protocol() == QAbstractSocket::IPv6Protocol;
    const int receiver = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage bound{};
    socklen_t length = 0;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&bound);
        a->sin6_family = AF_INET6;
        const Q_IPV6ADDR bytes = receiverAddress.toIPv6Address();
        std::memcpy(&a->sin6_addr, bytes.c, sizeof bytes.c);
        length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&bound);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(receiverAddress.toIPv4Address());
        length = sizeof *a;
    }
    QCOMPARE(::bind(receiver, reinterpret_cast<sockaddr *>(&bound), length), 0);
    QCOMPARE(::getsockname(receiver, reinterpret_cast<sockaddr *>(&bound), &length), 0);
    const quint16 port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                  : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    timeval patience{5, 0};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

    const int sender = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(sender >= 0);
    sockaddr_storage senderAddress{};
    senderAddress.ss_family = sa_family_t(family);
    socklen_t senderLength = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    QCOMPARE(::bind(sender, reinterpret_cast<sockaddr *>(&senderAddress), senderLength), 0);
    QCOMPARE(::getsockname(sender, reinterpret_cast<sockaddr *>(&senderAddress), &senderLength), 0);
    LinkSockets links;
    {
        SendBatch batch(sender, family, datagram, &links);
        ReplyPath path{from.isEmpty() ? QHostAddress() : QHostAddress(from), 1, byLink, byLink};
        batch.add(receiverAddress, port, path);
    }
    QCOMPARE(links.count(), byLink ? 1 : 0);
    char buffer[64];
    sockaddr_storage source{};
    socklen_t sourceLength = sizeof source;
    const ssize_t n = ::recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&source),
                                 &sourceLength);
    ::close(sender);
    ::close(receiver);
    QCOMPARE(n, ssize_t(datagram.size()));
    QHostAddress sourceAddress(reinterpret_cast<const sockaddr *>(&source));
    QCOMPARE(sourceAddress.toString(), seen);
    const auto portOf = [](const sockaddr_storage &a) {
        return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 &>(a).sin6_port
                                             : reinterpret_cast<const sockaddr_in &>(a).sin_port);
    };
    QCOMPARE(portOf(source), portOf(senderAddress));
}

void TestSendBatch::refusedSourceInABatch()
{
    // Through the real kernel, one batch: the second send's source is an
    // address the machine does not hold (EADDRNOTAVAIL), so sendmmsg stops
    // there; it is made again from the kernel's choice and the rest follow,
    // each from its own source.
    QVERIFY2(enterNamespace(), "making a network namespace needs root (CAP_SYS_ADMIN) and iproute2");
    quint16 ports[4] = {};
    int receivers[4];
    for (int i = 0; i < 4; ++i)
        receivers[i] = receiverOnLoopback(&ports[i]);
    const char *sources[4] = {"127.0.0.5", "192.0.2.77", "127.0.0.6", "127.0.0.7"};
    const int sender = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    {
        SendBatch batch(sender, AF_INET6, datagram);
        for (int i = 0; i < 4; ++i)
            batch.add(QHostAddress(QHostAddress::LocalHost), ports[i],
                      ReplyPath{QHostAddress(QLatin1String(sources[i])), 0});
    }
    QStringList seen;
    for (int fd : receivers) {
        seen.append(nextSource(fd));
        ::close(fd);
    }
    ::close(sender);
    QCOMPARE(seen, (QStringList{"127.0.0.5", "127.0.0.1", "127.0.0.6", "127.0.0.7"}));
}

void TestSendBatch::controlData_data()
{
    // Socket family x destination family x reply path: the socket a send
    // goes by ("listen", or "link" for interface 3's) and the control data
    // it carries; and a send that fails with `fails` is made again without
    // it on the listen socket (`resent`) or passed over.
    QTest::addColumn<int>("family");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("local"); // the address the client sent to
    QTest::addColumn<int>("index");     // the interface it arrived on
    QTest::addColumn<bool>("through");  // through that interface
    QTest::addColumn<bool>("byLink");
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("fails");
    QTest::addColumn<bool>("resent");

    const int v6 = AF_INET6, v4 = AF_INET;
    QTest::newRow("v6 socket, v6, from its address through its link")
        << v6 << "2001:db8::7" << "2001:db8::1" << 3 << true << false << "listen ipv6 2001:db8::1 if 3" << 0
        << false;
    // The link socket's interface is its own; naming it again is allowed,
    // another is EINVAL.
    QTest::newRow("v6 socket, v6 on a shared subnet, by the link socket")
        << v6 << "2001:db8::7" << "2001:db8::1" << 3 << true << true << "link ipv6 2001:db8::1 if 0" << 0 << false;
    QTest::newRow("v6 on a shared subnet, its interface gone: the listen socket")
        << v6 << "2001:db8::7" << "2001:db8::1" << 9 << true << true << "listen ipv6 2001:db8::1 if 9" << 0
        << false;
    QTest::newRow("v6 socket, v6, from its address by the routes")
        << v6 << "2001:db8::7" << "2001:db8::1" << 3 << false << false << "listen ipv6 2001:db8::1 if 0" << 0
        << false;
    QTest::newRow("v6 socket, v4, through its link")
        << v6 << "10.0.0.7" << "10.0.0.1" << 3 << true << false << "listen ipv6 ::ffff:10.0.0.1 if 3" << 0 << false;
    // The link sockets take IPv6 alone: IPv4 is strict about the interface.
    QTest::newRow("v6 socket, v4 on a shared subnet keeps the listen socket")
        << v6 << "10.0.0.7" << "10.0.0.1" << 3 << true << true << "listen ipv6 ::ffff:10.0.0.1 if 3" << 0 << false;
    // A client that broadcast: its link alone; no source is ::ffff:0.0.0.0
    // for an IPv4 destination, never :: (EINVAL).
    QTest::newRow("v6 socket, v4 without a source")
        << v6 << "10.0.0.7" << "" << 3 << true << false << "listen ipv6 ::ffff:0.0.0.0 if 3" << 0 << false;
    QTest::newRow("v4 socket, through its link")
        << v4 << "10.0.0.7" << "10.0.0.1" << 3 << true << false << "listen ip 10.0.0.1 if 3" << 0 << false;
    QTest::newRow("v4 socket, without a source")
        << v4 << "10.0.0.7" << "" << 3 << true << false << "listen ip 0.0.0.0 if 3" << 0 << false;
    QTest::newRow("nothing known") << v6 << "2001:db8::7" << "" << 3 << false << false << "listen none" << 0 << false;
    // The source gone (ENETUNREACH, EADDRNOTAVAIL, EINVAL) or the interface
    // (ENODEV): made again by the kernel's choice; any other failure is the
    // client's, passed over.
    for (const int error : {ENODEV, ENETUNREACH, EADDRNOTAVAIL, EINVAL})
        QTest::addRow("fails with %s, resent", strerrorname_np(error))
            << v6 << "2001:db8::7" << "2001:db8::1" << 3 << true << false << "listen ipv6 2001:db8::1 if 3" << error
            << true;
    QTest::newRow("v4 socket fails with ENODEV, resent")
        << v4 << "10.0.0.7" << "10.0.0.1" << 3 << true << false << "listen ip 10.0.0.1 if 3" << int(ENODEV) << true;
    QTest::newRow("link socket fails with ENODEV, resent on the listen socket")
        << v6 << "2001:db8::7" << "2001:db8::1" << 3 << true << true << "link ipv6 2001:db8::1 if 0" << int(ENODEV)
        << true;
    QTest::newRow("fails with EHOSTUNREACH, passed over")
        << v6 << "2001:db8::7" << "2001:db8::1" << 3 << true << false << "listen ipv6 2001:db8::1 if 3"
        << int(EHOSTUNREACH) << false;
}

void TestSendBatch::controlData()
{
    QFETCH(int, family);
    QFETCH(QString, to);
    QFETCH(QString, local);
    QFETCH(int, index);
    QFETCH(bool, through);
    QFETCH(bool, byLink);
    QFETCH(QString, control);
    QFETCH(int, fails);
    QFETCH(bool, resent);
    // The link sockets are real: beside a real listen socket, on the
    // namespace's interface 3.
    QVERIFY2(enterNamespace(), "making a network namespace needs root (CAP_SYS_ADMIN) and iproute2");
    const int listen = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage any{};
    any.ss_family = sa_family_t(family);
    QCOMPARE(::bind(listen, reinterpret_cast<sockaddr *>(&any),
                    family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)),
             0);
    fake.controlFailsWith = fails;
    LinkSockets links;
    {
        SendBatch batch(listen, family, datagram, &links, fakeSendMany);
        ReplyPath path{local.isEmpty() ? QHostAddress() : QHostAddress(local), index, through, byLink};
        batch.add(QHostAddress(to), 18150, path);
    }
    QStringList seen;
    for (int i = 0; i < fake.controls.size(); ++i)
        seen << (fake.fds.at(i) == listen ? QStringLiteral("listen ") : QStringLiteral("link ")) + fake.controls.at(i);
    QStringList expected{control};
    if (resent)
        expected << QStringLiteral("listen none");
    QCOMPARE(seen, expected);
    QCOMPARE(fake.sent.size(), fails && !resent ? 0 : 1);
    ::close(listen);
}

void TestSendBatch::linkSocketsTakeNoDatagram()
{
    // With link sockets on lo and on interface 3 beside it, every datagram
    // to the listen port still reaches the listen socket, whichever
    // address and family it was sent to, and none is left on a link
    // socket; closed and made again, they share the port as before.
    QVERIFY2(enterNamespace(), "making a network namespace needs root (CAP_SYS_ADMIN) and iproute2");
    const int listen = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 bound{};
    bound.sin6_family = AF_INET6;
    socklen_t length = sizeof bound;
    QCOMPARE(::bind(listen, reinterpret_cast<sockaddr *>(&bound), length), 0);
    QCOMPARE(::getsockname(listen, reinterpret_cast<sockaddr *>(&bound), &length), 0);
    const quint16 port = ntohs(bound.sin6_port);
    timeval patience{5, 0};
    setsockopt(listen, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

    LinkSockets links;
    for (int round = 0; round < 2; ++round) {
        const int onLo = links.socketFor(listen, int(if_nametoindex("lo")));
        const int onVeth = links.socketFor(listen, 3);
        QVERIFY2(onLo >= 0 && onVeth >= 0, strerror(errno));
        QCOMPARE(links.socketFor(listen, 3), onVeth); // made once
        QCOMPARE(links.count(), 2);

        const QStringList targets{"::1", "2001:db8::1", "127.0.0.1", "::ffff:127.0.0.1"};
        for (const QString &target : targets) {
            const QHostAddress to(target);
            const bool v4 = to.protocol() == QAbstractSocket::IPv4Protocol;
            const int client = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_storage address{};
            socklen_t size = 0;
            if (v4) {
                auto &a = reinterpret_cast<sockaddr_in &>(address);
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(to.toIPv4Address());
                size = sizeof a;
            } else {
                auto &a = reinterpret_cast<sockaddr_in6 &>(address);
                a.sin6_family = AF_INET6;
                a.sin6_port = htons(port);
                const Q_IPV6ADDR bytes = to.toIPv6Address();
                std::memcpy(&a.sin6_addr, bytes.c, sizeof bytes.c);
                size = sizeof a;
            }
            QCOMPARE(::sendto(client, "x", 1, 0, reinterpret_cast<sockaddr *>(&address), size), ssize_t(1));
            ::close(client);
            char byte = 0;
            QVERIFY2(::recv(listen, &byte, 1, 0) == 1, qPrintable(target));
            for (const int link : {onLo, onVeth})
                QVERIFY2(::recv(link, &byte, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN, qPrintable(target));
        }
        QCOMPARE(links.socketFor(listen, 9), -1); // no such interface
        QCOMPARE(links.count(), 3);
        links.closeAll();
        QCOMPARE(links.count(), 0);
    }
    ::close(listen);
}

// No application object is made; QProcess above manages without an event loop because
// waitForFinished blocks.
QTEST_APPLESS_MAIN(TestSendBatch)
#include "tst_sendbatch.moc"

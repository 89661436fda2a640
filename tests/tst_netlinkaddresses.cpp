// The kernel's interfaces, their addresses and on-link routes, in a network
// namespace of the test's own: a veth link with a subnet on each family, the
// other end of it as a point-to-point link with its peer named, as pppd
// leaves one, and a second pair laid out as wg-quick and an overlay VPN
// leave their interfaces (addresses without a subnet, the link's prefixes
// in routes, some in a table of their own). Nothing is sent anywhere; the
// kernel is only asked.

#include "bridge/admission.h"
#include "bridge/netlinkaddresses.h"
#include "budget.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {
// What the reader's recv() meets, as the kernel may give it (see recv()
// below): the announcements of a flood that never runs dry, and a dump of
// the addresses that changed while it was read, marked so
// (NLM_F_DUMP_INTR) and without the address that came meanwhile.
std::atomic<bool> flood{false};
std::atomic<int> interruptions{0}; // address dumps still to mark
std::atomic<quint32> comeMeanwhile{0}; // an IPv4 address, network order
static_assert(sizeof(comeMeanwhile) == 4);

// Marks one part of an address dump interrupted and leaves out the
// address that came meanwhile.
void interrupt(char *buffer, ssize_t length)
{
    static bool inDump = false;
    ssize_t at = 0;
    while (at + ssize_t(sizeof(nlmsghdr)) <= length) {
        auto *message = reinterpret_cast<nlmsghdr *>(buffer + at);
        const ssize_t size = ssize_t(NLMSG_ALIGN(message->nlmsg_len));
        if (message->nlmsg_type == RTM_NEWADDR) {
            inDump = true;
            message->nlmsg_flags |= NLM_F_DUMP_INTR;
            const auto *address = static_cast<const ifaddrmsg *>(NLMSG_DATA(message));
            int room = int(IFA_PAYLOAD(message));
            bool leaveOut = false;
            for (const rtattr *a = IFA_RTA(address); RTA_OK(a, room); a = RTA_NEXT(a, room))
                if (address->ifa_family == AF_INET && a->rta_type == IFA_LOCAL &&
                    !std::memcmp(RTA_DATA(a), &comeMeanwhile, 4))
                    leaveOut = true;
            // Left out: the part keeps its length, the message is one
            // that the reader passes over.
            if (leaveOut)
                message->nlmsg_type = NLMSG_NOOP;
        } else if (message->nlmsg_type == NLMSG_DONE && inDump) {
            message->nlmsg_flags |= NLM_F_DUMP_INTR;
            inDump = false;
            --interruptions;
        }
        at += size;
    }
}
} // namespace

// The reader's own recv() calls come here. The watch socket is read with
// MSG_TRUNC alone, the dumps without it (or with MSG_PEEK).
extern "C" ssize_t recv(int fd, void *buffer, size_t length, int flags)
{
    const ssize_t n = ::recvfrom(fd, buffer, length, flags, nullptr, nullptr);
    const bool watch = (flags & MSG_TRUNC) && !(flags & MSG_PEEK);
    if (watch && flood && n < 0 && errno == EAGAIN)
        return 64;
    if (!watch && !(flags & MSG_PEEK) && n > 0 && interruptions > 0)
        interrupt(static_cast<char *>(buffer), n);
    return n;
}

namespace {
bool ip(const QString &arguments)
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments.split(QLatin1Char(' ')));
    if (!process.waitForFinished(TestBudget::ms()) || process.exitCode() != 0) {
        qWarning().noquote() << "ip" << arguments << "failed:" << process.readAllStandardError();
        return false;
    }
    return true;
}

int indexOf(const char *name)
{
    return QNetworkInterface::interfaceIndexFromName(QLatin1String(name));
}

// "local/prefix", "local peer peer/prefix" or "local/prefix brd broadcast".
QStringList describe(const NetworkInterfaceAddresses &interface)
{
    QStringList lines;
    for (const InterfaceAddress &a : interface.addresses) {
        QString line = a.local.toString();
        if (!a.peer.isNull())
            line += QStringLiteral(" peer ") + a.peer.toString();
        line += QLatin1Char('/') + QString::number(a.prefixLength);
        if (!a.broadcast.isNull())
            line += QStringLiteral(" brd ") + a.broadcast.toString();
        lines.append(line);
    }
    lines.sort();
    return lines;
}

// "destination/prefix table N" of each on-link route, link-local and
// multicast ones left out.
QStringList describeRoutes(const NetworkInterfaceAddresses &interface)
{
    QStringList lines;
    for (const OnLinkRoute &r : interface.routes)
        if (!r.destination.toString().startsWith(QLatin1String("fe80:")))
            lines.append(QStringLiteral("%1/%2 table %3")
                             .arg(r.destination.toString())
                             .arg(r.prefixLength)
                             .arg(r.table));
    lines.sort();
    return lines;
}
} // namespace

class TestNetlinkAddresses : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void interfaces_data();
    void interfaces();
    void changesAreFollowed();
    void onLinkRoutes();
    void routeChangesAreFollowed();
    void silentChangesAreFollowed_data();
    void silentChangesAreFollowed();
    void interruptedDumpIsReadAgain();
    void floodKeepsNoReadAway();
};

void TestNetlinkAddresses::initTestCase()
{
    // This process leaves the machine's network for one of its own; it ends
    // with the process.
    QVERIFY2(unshare(CLONE_NEWNET) == 0, "making a network namespace needs root (CAP_SYS_ADMIN)");
    for (const char *command : {"link set lo up", "link add cv0 type veth peer name cv1", "link set cv0 up",
                                "link set cv1 up", "addr add 192.0.2.1/24 brd + dev cv0",
                                "addr add 198.51.100.1/30 dev cv0", "-6 addr add 2001:db8::1/64 dev cv0 nodad",
                                "addr add 10.64.0.2 peer 10.64.0.1 dev cv1",
                                "-6 addr add 2001:db8:64::2 peer 2001:db8:64::1 dev cv1 nodad",
                                "link set cv1 addrgenmode none",
                                // wg-quick's and an overlay VPN's, and what
                                // puts nobody on the link: a gateway, a
                                // blackhole.
                                "link add cv4 type veth peer name cv5", "link set cv4 up", "link set cv5 up",
                                "addr add 10.66.0.2/32 dev cv4", "-6 addr add 2001:db8:66::2/128 dev cv4 nodad",
                                "route add 10.66.0.0/24 dev cv4", "-6 route add 2001:db8:66::/64 dev cv4",
                                "route add 100.64.0.0/10 dev cv4 table 52",
                                "-6 route add fd7a:115c:a1e0::/48 dev cv4 table 52",
                                "-6 route add 2001:db8:cc::/64 dev cv4 proto ra metric 100",
                                "route add 198.18.0.0/24 via 10.66.0.1 dev cv4",
                                "route add blackhole 203.0.113.0/24", "route add 0.0.0.0/1 dev cv4"})
        QVERIFY(ip(QString::fromLatin1(command)));
}

void TestNetlinkAddresses::interfaces_data()
{
    QTest::addColumn<QString>("interface");
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<QStringList>("addresses"); // link-local ones left out

    QTest::newRow("lo") << "lo" << true << QStringList{"127.0.0.1/8", "::1/128"};
    QTest::newRow("a LAN link") << "cv0" << false
                                << QStringList{"192.0.2.1/24 brd 192.0.2.255", "198.51.100.1/30", "2001:db8::1/64"};
    QTest::newRow("a point-to-point link") << "cv1" << false
                                           << QStringList{"10.64.0.2 peer 10.64.0.1/32",
                                                          "2001:db8:64::2 peer 2001:db8:64::1/128"};
}

void TestNetlinkAddresses::interfaces()
{
    QFETCH(QString, interface);
    QFETCH(bool, loopback);
    QFETCH(QStringList, addresses);
    NetlinkAddresses kernel;
    QVERIFY(kernel.available());
    const InterfaceTable &table = kernel.interfaces();
    const int index = QNetworkInterface::interfaceIndexFromName(interface);
    QVERIFY(table.contains(index));
    QCOMPARE(table.value(index).loopback, loopback);
    QStringList seen = describe(table.value(index));
    seen.erase(std::remove_if(seen.begin(), seen.end(),
                              [](const QString &line) { return line.startsWith(QLatin1String("fe80:")); }),
               seen.end());
    QCOMPARE(seen, addresses);
}

void TestNetlinkAddresses::changesAreFollowed()
{
    Admission admission;
    NetlinkAddresses *kernel = admission.findChild<NetlinkAddresses *>();
    QVERIFY(kernel);
    QSignalSpy changed(kernel, &NetlinkAddresses::changed);
    const QHostAddress vpnPeer(QStringLiteral("::ffff:10.99.0.5"));
    const QHostAddress lanAddress(QStringLiteral("192.0.2.1")), cv2Address(QStringLiteral("10.77.0.1"));
    QVERIFY(!admission.admits(vpnPeer, indexOf("cv0"), lanAddress));

    // An address of the peer's subnet comes to the link.
    QVERIFY(ip(QStringLiteral("addr add 10.99.0.1/16 dev cv0")));
    QTRY_VERIFY(changed.count() > 0);
    QVERIFY(admission.admits(vpnPeer, indexOf("cv0"), lanAddress));
    changed.clear();
    QVERIFY(ip(QStringLiteral("addr del 10.99.0.1/16 dev cv0")));
    QTRY_VERIFY(changed.count() > 0);
    QVERIFY(!admission.admits(vpnPeer, indexOf("cv0"), lanAddress));

    // An interface made, removed and made anew under the same name, now
    // with another index: the verdicts follow the index it has now.
    QVERIFY(ip(QStringLiteral("link add cv2 type veth peer name cv3")));
    QVERIFY(ip(QStringLiteral("addr add 10.77.0.1/24 dev cv2")));
    QVERIFY(ip(QStringLiteral("link set cv2 up")));
    const int first = indexOf("cv2");
    QTRY_VERIFY(admission.admits(QHostAddress(QStringLiteral("10.77.0.9")), first, cv2Address));
    changed.clear();
    QVERIFY(ip(QStringLiteral("link del cv2")));
    QTRY_VERIFY(changed.count() > 0);
    QVERIFY(!admission.admits(QHostAddress(QStringLiteral("10.77.0.9")), first, cv2Address));
    QVERIFY(ip(QStringLiteral("link add cv2 type veth peer name cv3")));
    QVERIFY(ip(QStringLiteral("addr add 10.77.0.1/24 dev cv2")));
    QVERIFY(ip(QStringLiteral("link set cv2 up")));
    const int second = indexOf("cv2");
    QVERIFY(second != first);
    QTRY_VERIFY(admission.admits(QHostAddress(QStringLiteral("10.77.0.9")), second, cv2Address));
    QVERIFY(!admission.admits(QHostAddress(QStringLiteral("10.77.0.9")), first, cv2Address));
}

void TestNetlinkAddresses::onLinkRoutes()
{
    NetlinkAddresses kernel;
    const InterfaceTable &table = kernel.interfaces();
    QVERIFY(kernel.complete());
    QStringList routes = describeRoutes(table.value(indexOf("cv4")));
    // IPv6 puts ff00::/8 in the local table as a multicast route.
    routes.erase(std::remove_if(routes.begin(), routes.end(),
                                [](const QString &line) { return line.startsWith(QLatin1String("ff00:")); }),
                 routes.end());
    // The kernel puts an IPv6 address's own prefix on the link, a /128 too.
    QCOMPARE(routes, (QStringList{"0.0.0.0/1 table 254", "10.66.0.0/24 table 254", "100.64.0.0/10 table 52",
                                  "2001:db8:66::/64 table 254", "2001:db8:66::2/128 table 254",
                                  "2001:db8:cc::/64 table 254", "fd7a:115c:a1e0::/48 table 52"}));
    // The kernel's own route for each address's subnet is on-link too.
    QVERIFY(describeRoutes(table.value(indexOf("cv0"))).contains(QStringLiteral("192.0.2.0/24 table 254")));
}

void TestNetlinkAddresses::routeChangesAreFollowed()
{
    Admission admission;
    NetlinkAddresses *kernel = admission.findChild<NetlinkAddresses *>();
    QVERIFY(kernel);
    QSignalSpy changed(kernel, &NetlinkAddresses::changed);
    const QHostAddress host(QStringLiteral("10.88.0.7"));
    const QHostAddress onCv4(QStringLiteral("10.66.0.2")), onCv0(QStringLiteral("192.0.2.1"));
    const auto routesTo = [&](const char *interface) {
        return describeRoutes(kernel->interfaces().value(indexOf(interface))).filter(QStringLiteral("10.88."));
    };
    QVERIFY(!admission.admits(host, indexOf("cv4"), onCv4));

    // A route comes, moves to another interface (replaced: the kernel
    // announces only the new one) and goes, announced as changes.
    QVERIFY(ip(QStringLiteral("route add 10.88.0.0/24 dev cv4")));
    QTRY_VERIFY(admission.admits(host, indexOf("cv4"), onCv4));
    QVERIFY(ip(QStringLiteral("route replace 10.88.0.0/24 dev cv0")));
    QTRY_VERIFY(admission.admits(host, indexOf("cv0"), onCv0));
    QVERIFY(!admission.admits(host, indexOf("cv4"), onCv4));
    QCOMPARE(routesTo("cv4"), QStringList());
    QVERIFY(ip(QStringLiteral("route replace 10.88.0.0/24 via 192.0.2.9 dev cv0")));
    QTRY_COMPARE(routesTo("cv0"), QStringList());
    QVERIFY(!admission.admits(host, indexOf("cv0"), onCv0));
    QVERIFY(ip(QStringLiteral("route del 10.88.0.0/24")));
    QVERIFY(ip(QStringLiteral("route add 10.88.0.0/24 dev cv4 table 52")));
    QTRY_COMPARE(routesTo("cv4"), QStringList{QStringLiteral("10.88.0.0/24 table 52")});
    QVERIFY(ip(QStringLiteral("route del 10.88.0.0/24 dev cv4 table 52")));
    QTRY_COMPARE(routesTo("cv4"), QStringList());

    // A link taken down loses its IPv4 routes, which the kernel does not
    // announce; up again, it has them no more.
    QVERIFY(ip(QStringLiteral("route add 10.88.0.0/24 dev cv4")));
    QTRY_VERIFY(admission.admits(host, indexOf("cv4"), onCv4));
    changed.clear();
    QVERIFY(ip(QStringLiteral("link set cv4 down")));
    QVERIFY(ip(QStringLiteral("link set cv4 up")));
    QTRY_VERIFY(changed.count() > 0);
    QTRY_COMPARE(routesTo("cv4"), QStringList());
    QVERIFY(!admission.admits(host, indexOf("cv4"), onCv4));
    QVERIFY(kernel->complete());
}

void TestNetlinkAddresses::silentChangesAreFollowed_data()
{
    // Changes that the kernel makes without announcing them, or announces
    // as what they are not; what the table then holds of one interface,
    // its addresses or routes, those of `only`.
    QTest::addColumn<QStringList>("setUp");
    QTest::addColumn<QStringList>("change");
    QTest::addColumn<QString>("interface");
    QTest::addColumn<bool>("routes");
    QTest::addColumn<QString>("only");
    QTest::addColumn<QStringList>("expected");

    // A DHCP client's lease ends (or `ip addr flush`): every IPv4 route
    // through the link without a source goes with its last address.
    QTest::newRow("addresses flushed, the link up")
        << QStringList{"link add cx0 type veth peer name cx0p", "link set cx0 up", "link set cx0p up",
                       "addr add 10.91.0.1/24 dev cx0", "route add 10.92.0.0/24 dev cx0"}
        << QStringList{"-4 addr flush dev cx0"} << "cx0" << true << "10.92." << QStringList();
    // Announced as RTM_DELLINK of family AF_BRIDGE: the port is still there,
    // with its addresses.
    QTest::newRow("a port leaves its bridge")
        << QStringList{"link add br9 type bridge", "link add cx1 type veth peer name cx1p",
                       "link set cx1 master br9", "link set br9 up", "link set cx1 up",
                       "addr add 10.93.0.1/24 dev cx1"}
        << QStringList{"link set cx1 nomaster"} << "cx1" << false << "10.93." << QStringList{"10.93.0.1/24"};
    // Each announcement of the link is larger than a page.
    QStringList names{"link add cx2 type veth peer name cx2p"};
    for (int i = 0; i < 40; ++i)
        names.append(QStringLiteral("link property add dev cx2 altname n%1%2").arg(i, 2, 10, QLatin1Char('0'))
                         .arg(QString(100, QLatin1Char('x'))));
    names << "link set cx2 up" << "link set cx2p up" << "route add 10.96.0.0/24 dev cx2";
    QTest::newRow("a link of many names down and up")
        << names << QStringList{"link set cx2 down", "link set cx2 up"} << "cx2" << true << "10.96." << QStringList();
    // Routes to one prefix in two tables and with two metrics are three: one
    // going leaves the others.
    QTest::newRow("one of three routes to a prefix goes")
        << QStringList{"link add cx5 type veth peer name cx5p", "link set cx5 up", "link set cx5p up",
                       "route add 10.97.0.0/24 dev cx5 metric 100", "route add 10.97.0.0/24 dev cx5 metric 200",
                       "route add 10.97.0.0/24 dev cx5 table 52"}
        << QStringList{"route del 10.97.0.0/24 dev cx5 metric 100"} << "cx5" << true << "10.97."
        << QStringList{"10.97.0.0/24 table 254", "10.97.0.0/24 table 52"};
    // The kernel replaces one route of that key, announced with
    // NLM_F_REPLACE; the other link keeps its own.
    for (const char *family : {"-4", "-6"}) {
        const bool v4 = QLatin1String(family) == QLatin1String("-4");
        const QString prefix = v4 ? QStringLiteral("10.94.0.0/24") : QStringLiteral("2001:db8:94::/64");
        const QString add = QStringLiteral("%1 route add %2 dev cx3").arg(QLatin1String(family), prefix);
        QTest::addRow("a route replaced on one of two links (%s)", family)
            << QStringList{QStringLiteral("link add cx3 type veth peer name cx3p"),
                           QStringLiteral("link add cx4 type veth peer name cx4p"), QStringLiteral("link set cx3 up"),
                           QStringLiteral("link set cx4 up"), QStringLiteral("link set cx3p up"),
                           QStringLiteral("link set cx4p up"), add,
                           QStringLiteral("%1 route append %2 dev cx4").arg(QLatin1String(family), prefix)}
            << QStringList{QStringLiteral("%1 route replace %2 dev cx3").arg(QLatin1String(family), prefix)} << "cx4"
            << true << (v4 ? "10.94." : "2001:db8:94:")
            << QStringList{prefix + QStringLiteral(" table 254")};
    }
}

void TestNetlinkAddresses::silentChangesAreFollowed()
{
    QFETCH(QStringList, setUp);
    QFETCH(QStringList, change);
    QFETCH(QString, interface);
    QFETCH(bool, routes);
    QFETCH(QString, only);
    QFETCH(QStringList, expected);
    for (const QString &command : setUp)
        QVERIFY(ip(command));
    const auto cleanUp = qScopeGuard([] {
        for (const char *link : {"cx0", "cx1", "br9", "cx2", "cx3", "cx4", "cx5"})
            if (indexOf(link) > 0)
                ip(QStringLiteral("link del ") + QLatin1String(link));
    });
    NetlinkAddresses kernel;
    const auto held = [&] {
        const NetworkInterfaceAddresses of = kernel.interfaces().value(indexOf(qPrintable(interface)));
        return (routes ? describeRoutes(of) : describe(of)).filter(only);
    };
    QVERIFY(!held().isEmpty());
    for (const QString &command : change)
        QVERIFY(ip(command));
    // A change announced after them, once in the table, tells that the
    // announcements before it have been dealt with.
    static int marks = 0;
    const QString mark = QStringLiteral("10.250.0.%1").arg(++marks);
    QVERIFY(ip(QStringLiteral("addr add %1/32 dev lo").arg(mark)));
    QTRY_VERIFY(describe(kernel.interfaces().value(indexOf("lo"))).contains(mark + QStringLiteral("/32")));
    QCOMPARE(held(), expected);
    QVERIFY(kernel.complete());
}

void TestNetlinkAddresses::interruptedDumpIsReadAgain()
{
    // The address dump after an address comes is marked interrupted and
    // lacks it, as a dump may be when the table changes while it is read;
    // it is read again, whole, though nothing more is announced.
    NetlinkAddresses kernel;
    QVERIFY(kernel.complete());
    // Quiet first: the links' own changes (their link-local addresses,
    // made a moment after they come up) would be read again anyway.
    QSignalSpy changes(&kernel, &NetlinkAddresses::changed);
    const QDeadlineTimer settling(TestBudget::ms());
    do {
        changes.clear();
        QTest::qWait(1000);
    } while (!changes.isEmpty() && !settling.hasExpired());
    const char *added = "10.250.9.9";
    quint32 address = 0;
    inet_pton(AF_INET, added, &address);
    comeMeanwhile = address;
    interruptions = 1;
    const auto disarm = qScopeGuard([] { interruptions = 0; });
    QVERIFY(ip(QStringLiteral("addr add %1/32 dev lo").arg(QLatin1String(added))));
    QTRY_VERIFY_WITH_TIMEOUT(describe(kernel.interfaces().value(indexOf("lo"))).contains(QLatin1String(added) +
                                                                                           QStringLiteral("/32")),
                             TestBudget::ms());
    QCOMPARE(interruptions.load(), 0);
}

void TestNetlinkAddresses::floodKeepsNoReadAway()
{
    // Announcements that come faster than they are read: the tables are
    // still read while they go on.
    NetlinkAddresses kernel;
    flood = true;
    const auto stop = qScopeGuard([] { flood = false; });
    QVERIFY(ip(QStringLiteral("addr add 10.250.9.10/32 dev lo")));
    QTRY_VERIFY_WITH_TIMEOUT(describe(kernel.interfaces().value(indexOf("lo"))).contains(QStringLiteral("10.250.9.10/32")),
                             TestBudget::ms());
}

QTEST_GUILESS_MAIN(TestNetlinkAddresses)
#include "tst_netlinkaddresses.moc"

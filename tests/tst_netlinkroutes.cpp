// The kernel's routes, in a network namespace of the test's own: a veth
// link with a subnet, a prefix behind a gateway on it, and a prefix routed
// to it without a gateway (as a VPN's device route is). Nothing is sent
// anywhere; the kernel is only asked.

#include "bridge/clientgate.h"
#include "bridge/netlinkroutes.h"
#include "budget.h"

#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <sched.h>
#include <unistd.h>

Q_DECLARE_METATYPE(RouteBack)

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
} // namespace

class TestNetlinkRoutes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void routeBack_data();
    void routeBack();
    void changesAreFollowed();
};

void TestNetlinkRoutes::initTestCase()
{
    // This process leaves the machine's network for one of its own; it ends
    // with the process.
    QVERIFY2(unshare(CLONE_NEWNET) == 0, "making a network namespace needs root (CAP_SYS_ADMIN)");
    for (const char *command : {"link set lo up", "link add cv0 type veth peer name cv1", "link set cv0 up",
                                "link set cv1 up", "addr add 192.0.2.1/24 dev cv0",
                                "route add 198.51.100.0/24 via 192.0.2.254",
                                "route add 203.0.113.0/24 dev cv0", "route add blackhole 192.0.2.128/25",
                                "-6 addr add 2001:db8::1/64 dev cv0 nodad",
                                "-6 route add 2001:db8:1::/64 via 2001:db8::fe"})
        QVERIFY(ip(QString::fromLatin1(command)));
}

void TestNetlinkRoutes::routeBack_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<RouteBack>("route");
    using R = RouteBack;
    QTest::newRow("v4 loopback") << "127.0.0.1" << R::Local;
    QTest::newRow("v4 own address") << "192.0.2.1" << R::Local;
    QTest::newRow("v4 on the link") << "192.0.2.77" << R::OnLink;
    QTest::newRow("v4 behind the gateway") << "198.51.100.7" << R::ViaGateway;
    QTest::newRow("v4 device route, no gateway") << "203.0.113.9" << R::OnLink;
    QTest::newRow("v4 blackhole") << "192.0.2.200" << R::Unreachable;
    QTest::newRow("v4 no route") << "100.64.1.1" << R::Unreachable;
    QTest::newRow("v6 loopback") << "::1" << R::Local;
    QTest::newRow("v6 own address") << "2001:db8::1" << R::Local;
    QTest::newRow("v6 on the link") << "2001:db8::5" << R::OnLink;
    QTest::newRow("v6 behind the gateway") << "2001:db8:1::5" << R::ViaGateway;
    QTest::newRow("v6 link-local, scope by name") << "fe80::1234%cv0" << R::OnLink;
    QTest::newRow("v6 no route") << "2001:db8:2::1" << R::Unreachable;
}

void TestNetlinkRoutes::routeBack()
{
    QFETCH(QString, address);
    QFETCH(RouteBack, route);
    NetlinkRoutes routes;
    const QHostAddress host(address);
    QVERIFY(!host.isNull());
    QCOMPARE(routes.routeBack(host), route);
}

void TestNetlinkRoutes::changesAreFollowed()
{
    ClientGate gate(nullptr);
    NetlinkRoutes *routes = gate.findChild<NetlinkRoutes *>();
    QVERIFY(routes);
    QSignalSpy changed(routes, &NetlinkRoutes::changed);
    const QHostAddress vpnPeer(QStringLiteral("::ffff:10.99.0.5"));
    QVERIFY(!gate.network().admits(vpnPeer));

    // A VPN comes up: its prefix is routed to the link without a gateway.
    QVERIFY(ip(QStringLiteral("route add 10.99.0.0/16 dev cv0")));
    QTRY_VERIFY(changed.count() > 0);
    QVERIFY(gate.network().admits(vpnPeer));

    // It goes through a router instead.
    changed.clear();
    QVERIFY(ip(QStringLiteral("route replace 10.99.0.0/16 via 192.0.2.254")));
    QTRY_VERIFY(changed.count() > 0);
    QVERIFY(!gate.network().admits(vpnPeer));

    // The link goes down: its routes go with it.
    changed.clear();
    QVERIFY(ip(QStringLiteral("route replace 10.99.0.0/16 dev cv0")));
    QTRY_VERIFY(changed.count() > 0);
    QVERIFY(gate.network().admits(vpnPeer));
    changed.clear();
    QVERIFY(ip(QStringLiteral("link set cv0 down")));
    QTRY_VERIFY(changed.count() > 0);
    QVERIFY(!gate.network().admits(vpnPeer));
    QVERIFY(ip(QStringLiteral("link set cv0 up")));
}

QTEST_GUILESS_MAIN(TestNetlinkRoutes)
#include "tst_netlinkroutes.moc"

// The kernel's routes, in a network namespace of the test's own: a veth
// link with a subnet, a prefix behind a gateway on it, and a prefix routed
// to it without a gateway (as a VPN's device route is). Nothing is sent
// anywhere; the kernel is only asked.

#include "bridge/admission.h"
#include "bridge/netlinkroutes.h"
#include "budget.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <sched.h>
#include <unistd.h>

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
    void loopbackInterface();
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
                                "-6 route add 2001:db8:1::/64 via 2001:db8::fe",
                                // pppd's way: a peer on the far end, and the default route to it.
                                "addr add 10.64.0.2 peer 10.64.0.1 dev cv1", "route add default dev cv1"})
        QVERIFY(ip(QString::fromLatin1(command)));
}

void TestNetlinkRoutes::routeBack_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("prefixLength"); // of the route that matched
    QTest::addColumn<QString>("interface"); // it leads out of; empty: none

    using R = RouteBack;
    QTest::newRow("v4 loopback") << "127.0.0.1" << int(R::Local) << 32 << "lo";
    QTest::newRow("v4 own address") << "192.0.2.1" << int(R::Local) << 32 << "cv0";
    QTest::newRow("v4 on the link") << "192.0.2.77" << int(R::Direct) << 24 << "cv0";
    QTest::newRow("v4 behind the gateway") << "198.51.100.7" << int(R::ViaGateway) << 24 << "cv0";
    QTest::newRow("v4 device route, no gateway") << "203.0.113.9" << int(R::Direct) << 24 << "cv0";
    QTest::newRow("v4 point-to-point peer") << "10.64.0.1" << int(R::Direct) << 32 << "cv1";
    QTest::newRow("v4 default route without gateway") << "100.64.1.1" << int(R::Direct) << 0 << "cv1";
    QTest::newRow("v4 the link's broadcast address") << "192.0.2.255" << int(R::Broadcast) << 32 << "cv0";
    QTest::newRow("v4 blackhole") << "192.0.2.200" << int(R::Unreachable) << 25 << "";
    QTest::newRow("v6 loopback") << "::1" << int(R::Local) << 128 << "lo";
    QTest::newRow("v6 own address") << "2001:db8::1" << int(R::Local) << 128 << "cv0";
    QTest::newRow("v6 on the link") << "2001:db8::5" << int(R::Direct) << 64 << "cv0";
    QTest::newRow("v6 behind the gateway") << "2001:db8:1::5" << int(R::ViaGateway) << 64 << "cv0";
    QTest::newRow("v6 link-local, scope by name") << "fe80::1234%cv0" << int(R::Direct) << 64 << "cv0";
    QTest::newRow("v6 no route") << "2001:db8:2::1" << int(R::Unreachable) << 0 << "";
}

void TestNetlinkRoutes::routeBack()
{
    QFETCH(QString, address);
    QFETCH(int, kind);
    QFETCH(int, prefixLength);
    QFETCH(QString, interface);
    NetlinkRoutes routes;
    const QHostAddress host(address);
    QVERIFY(!host.isNull());
    const RouteBack back = routes.routeBack(host);
    QCOMPARE(int(back.kind), kind);
    if (kind != RouteBack::Unreachable) {
        QCOMPARE(back.prefixLength, prefixLength);
        QCOMPARE(back.interfaceIndex, QNetworkInterface::interfaceIndexFromName(interface));
    }
}

void TestNetlinkRoutes::loopbackInterface()
{
    NetlinkRoutes routes;
    QVERIFY(routes.isLoopback(QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo"))));
    QVERIFY(!routes.isLoopback(QNetworkInterface::interfaceIndexFromName(QStringLiteral("cv0"))));
    QVERIFY(!routes.isLoopback(0));
}

void TestNetlinkRoutes::changesAreFollowed()
{
    Admission admission;
    NetlinkRoutes *routes = admission.findChild<NetlinkRoutes *>();
    QVERIFY(routes);
    QSignalSpy changed(routes, &NetlinkRoutes::changed);
    const QHostAddress vpnPeer(QStringLiteral("::ffff:10.99.0.5"));
    const int cv0 = QNetworkInterface::interfaceIndexFromName(QStringLiteral("cv0"));
    QVERIFY(!admission.admits(vpnPeer, cv0));

    // A VPN comes up: its prefix is routed to the link without a gateway.
    QVERIFY(ip(QStringLiteral("route add 10.99.0.0/16 dev cv0")));
    QTRY_VERIFY(changed.count() > 0);
    QVERIFY(admission.admits(vpnPeer, cv0));

    // It goes through a router instead.
    changed.clear();
    QVERIFY(ip(QStringLiteral("route replace 10.99.0.0/16 via 192.0.2.254")));
    QTRY_VERIFY(changed.count() > 0);
    QVERIFY(!admission.admits(vpnPeer, cv0));

    // The link goes down: its routes go with it.
    changed.clear();
    QVERIFY(ip(QStringLiteral("route replace 10.99.0.0/16 dev cv0")));
    QTRY_VERIFY(changed.count() > 0);
    QVERIFY(admission.admits(vpnPeer, cv0));
    changed.clear();
    QVERIFY(ip(QStringLiteral("link set cv0 down")));
    QTRY_VERIFY(changed.count() > 0);
    QVERIFY(!admission.admits(vpnPeer, cv0));
    QVERIFY(ip(QStringLiteral("link set cv0 up")));
}

QTEST_GUILESS_MAIN(TestNetlinkRoutes)
#include "tst_netlinkroutes.moc"

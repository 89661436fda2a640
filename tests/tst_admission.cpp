// Who may become a client: by the sender's address, the machine's route
// back to it and the interface its datagram came in on.

#include "bridge/admission.h"
#include "bridge/intake.h"

#include <QtTest>

namespace {
// Interfaces of the machine in these tests: lo, a LAN link, a WAN link.
constexpr int Lo = 1;
constexpr int Lan = 2;
constexpr int Wan = 3;

// Routes from a table: what the kernel would answer for each address.
class TableRoutes : public RouteSource
{
public:
    RouteBack routeBack(const QHostAddress &address) override
    {
        asked.append(address.toString());
        return answers.value(address.toString());
    }
    bool isLoopback(int interfaceIndex) override { return interfaceIndex == Lo; }
    QHash<QString, RouteBack> answers;
    QStringList asked;
};

RouteBack direct(int prefix, int interface) { return {RouteBack::Direct, prefix, interface}; }
RouteBack local(int interface) { return {RouteBack::Local, 32, interface}; }
const RouteBack ViaGateway{RouteBack::ViaGateway, 0, Wan};
const RouteBack Unreachable{};
const RouteBack SubnetBroadcast{RouteBack::Broadcast, 32, Lan};
} // namespace

Q_DECLARE_METATYPE(RouteBack)

class TestAdmission : public QObject
{
    Q_OBJECT

private slots:
    void admission_data();
    void admission();
    void verdictsAreCachedUntilRoutesChange();
    void verdictsAreKeptPerArrivalInterface();
    void cacheStaysBounded();
    void outsideSenderIsNoClient_data();
    void outsideSenderIsNoClient();
};

void TestAdmission::admission_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<int>("arrival");  // the interface the datagram came in on
    QTest::addColumn<RouteBack>("route"); // the kernel's answer, if asked
    QTest::addColumn<bool>("acceptAny");
    QTest::addColumn<bool>("admitted");
    QTest::addColumn<QString>("asked"); // the address the routes are asked for; empty: not asked

    // Loopback: by the address, on the loopback interface only.
    QTest::newRow("v4 loopback") << "127.0.0.1" << Lo << Unreachable << false << true << "";
    QTest::newRow("v4 loopback, all of 127/8") << "127.200.3.4" << Lo << Unreachable << false << true << "";
    QTest::newRow("v4-mapped loopback") << "::ffff:127.0.0.1" << Lo << Unreachable << false << true << "";
    QTest::newRow("v6 loopback") << "::1" << Lo << Unreachable << false << true << "";
    QTest::newRow("v4 loopback from a link") << "127.0.0.1" << Wan << Unreachable << false << false << "";
    QTest::newRow("v6 loopback from a link") << "::1" << Lan << Unreachable << false << false << "";
    // Never a client, whatever the settings.
    QTest::newRow("v4 unspecified") << "0.0.0.0" << Lan << local(Lan) << false << false << "";
    QTest::newRow("v4-mapped unspecified") << "::ffff:0.0.0.0" << Lan << local(Lan) << false << false << "";
    QTest::newRow("v6 unspecified") << "::" << Lan << local(Lan) << false << false << "";
    QTest::newRow("v4 broadcast") << "255.255.255.255" << Lan << Unreachable << false << false << "";
    QTest::newRow("v4 multicast") << "224.0.0.251" << Lan << Unreachable << false << false << "";
    QTest::newRow("v6 multicast") << "ff02::1" << Lan << Unreachable << false << false << "";
    QTest::newRow("any: v4 unspecified") << "::ffff:0.0.0.0" << Lan << Unreachable << true << false << "";
    QTest::newRow("any: v6 unspecified") << "::" << Lan << Unreachable << true << false << "";
    QTest::newRow("any: v4 multicast") << "239.1.2.3" << Lan << Unreachable << true << false << "";
    // On a link's own prefix, arriving on that link.
    QTest::newRow("v4 on the LAN") << "192.168.1.20" << Lan << direct(24, Lan) << false << true << "192.168.1.20";
    QTest::newRow("v4-mapped on the LAN, asked as v4")
        << "::ffff:192.168.1.20" << Lan << direct(24, Lan) << false << true << "192.168.1.20";
    QTest::newRow("v4 device route, no gateway (VPN)") << "10.8.0.6" << Wan << direct(24, Wan) << false << true
                                                       << "10.8.0.6";
    QTest::newRow("v4 point-to-point peer") << "10.64.0.1" << Wan << direct(32, Wan) << false << true
                                            << "10.64.0.1";
    QTest::newRow("v6 on the LAN") << "2001:db8::5" << Lan << direct(64, Lan) << false << true << "2001:db8::5";
    QTest::newRow("v4 link-local on its link") << "169.254.10.20" << Lan << direct(16, Lan) << false << true
                                               << "169.254.10.20";
    QTest::newRow("v6 link-local, looked up on its link")
        << "fe80::1:2%eth0" << Lan << direct(64, Lan) << false << true << "fe80::1:2%2";
    // A default route without a gateway (PPPoE, a full-tunnel VPN) is not
    // the local network.
    QTest::newRow("v4 beyond a default route without gateway") << "203.0.113.9" << Wan << direct(0, Wan) << false
                                                               << false << "203.0.113.9";
    QTest::newRow("v6 beyond a default route without gateway") << "2001:db8:ff::9" << Wan << direct(0, Wan)
                                                               << false << false << "2001:db8:ff::9";
    // Forged sources: a LAN address or one of the machine's own, arriving
    // on the other link.
    QTest::newRow("v4 LAN address from the WAN") << "192.168.1.20" << Wan << direct(24, Lan) << false << false
                                                 << "192.168.1.20";
    QTest::newRow("v6 LAN address from the WAN") << "2001:db8::5" << Wan << direct(64, Lan) << false << false
                                                 << "2001:db8::5";
    QTest::newRow("v4 link-local from the wrong link") << "169.254.7.7" << Wan << direct(16, Lan) << false
                                                       << false << "169.254.7.7";
    QTest::newRow("v4 own address from a link") << "192.168.1.5" << Wan << local(Lan) << false << false
                                                << "192.168.1.5";
    QTest::newRow("v6 own address from a link") << "2001:db8::1" << Lan << local(Lan) << false << false
                                                << "2001:db8::1";
    QTest::newRow("v4 own address over loopback") << "192.168.1.5" << Lo << local(Lan) << false << true
                                                  << "192.168.1.5";
    QTest::newRow("v4 route over several links") << "10.9.0.1" << Lan << direct(24, 0) << false << false
                                                 << "10.9.0.1";
    QTest::newRow("arrival not known") << "192.168.1.20" << 0 << direct(24, Lan) << false << false << "";
    // Routed, or nowhere.
    QTest::newRow("v4 behind a gateway") << "198.51.100.7" << Wan << ViaGateway << false << false
                                         << "198.51.100.7";
    QTest::newRow("v4 unreachable") << "203.0.113.1" << Wan << Unreachable << false << false << "203.0.113.1";
    QTest::newRow("v6 behind a gateway") << "2001:db8:1::5" << Wan << ViaGateway << false << false
                                         << "2001:db8:1::5";
    // Accept any sender: all but what can be no client; the routes are
    // asked only whether an address is a subnet's broadcast address.
    QTest::newRow("any: behind a gateway") << "198.51.100.7" << Wan << ViaGateway << true << true
                                           << "198.51.100.7";
    QTest::newRow("any: forged from the WAN") << "192.168.1.20" << Wan << direct(24, Lan) << true << true
                                              << "192.168.1.20";
    QTest::newRow("any: loopback from a link") << "::ffff:127.0.0.1" << Wan << Unreachable << true << true << "";
    QTest::newRow("any: a subnet's broadcast address") << "192.168.1.255" << Lan << SubnetBroadcast << true
                                                       << false << "192.168.1.255";
    QTest::newRow("a subnet's broadcast address") << "192.168.1.255" << Lan << SubnetBroadcast << false << false
                                                  << "192.168.1.255";
}

void TestAdmission::admission()
{
    QFETCH(QString, sender);
    QFETCH(int, arrival);
    QFETCH(RouteBack, route);
    QFETCH(bool, acceptAny);
    QFETCH(bool, admitted);
    QFETCH(QString, asked);

    TableRoutes routes;
    const QHostAddress address(sender);
    QVERIFY(!address.isNull());
    if (!asked.isEmpty())
        routes.answers.insert(asked, route);
    Admission admission(&routes, nullptr);
    admission.setAcceptAnySender(acceptAny);
    QCOMPARE(admission.admits(address, arrival), admitted);
    QCOMPARE(routes.asked, asked.isEmpty() ? QStringList() : QStringList{asked});
    // No routes at all: only loopback senders get in, or with acceptAny
    // all that the address alone does not rule out.
    Admission blind(nullptr, nullptr);
    blind.setAcceptAnySender(acceptAny);
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    const bool loopback = isV4 ? (v4 >> 24) == 127 : address == QHostAddress(QHostAddress::LocalHostIPv6);
    QCOMPARE(blind.admits(address, arrival), loopback || (acceptAny && (admitted || route == SubnetBroadcast)));
}

void TestAdmission::verdictsAreCachedUntilRoutesChange()
{
    TableRoutes routes;
    routes.answers.insert(QStringLiteral("10.8.0.6"), ViaGateway);
    Admission admission(&routes, nullptr);
    const QHostAddress vpnPeer(QStringLiteral("10.8.0.6"));
    for (int i = 0; i < 3; ++i)
        QVERIFY(!admission.admits(vpnPeer, Wan));
    QCOMPARE(routes.asked.size(), 1);

    // The VPN comes up: the peer is now on a device route.
    routes.answers.insert(QStringLiteral("10.8.0.6"), direct(24, Wan));
    QVERIFY(!admission.admits(vpnPeer, Wan)); // what was known still holds
    admission.forget();
    QVERIFY(admission.admits(vpnPeer, Wan));
    QCOMPARE(routes.asked.size(), 2);
}

void TestAdmission::verdictsAreKeptPerArrivalInterface()
{
    // The genuine LAN host first, then a forger of its address on the WAN:
    // the verdict for the one is no verdict for the other.
    TableRoutes routes;
    routes.answers.insert(QStringLiteral("192.168.1.20"), direct(24, Lan));
    Admission admission(&routes, nullptr);
    const QHostAddress host(QStringLiteral("::ffff:192.168.1.20"));
    QVERIFY(admission.admits(host, Lan));
    QVERIFY(!admission.admits(host, Wan));
    QVERIFY(admission.admits(host, Lan));
    QVERIFY(!admission.admits(host, Wan));
    QCOMPARE(routes.asked.size(), 2);
    QCOMPARE(admission.cachedVerdicts(), 2);
}

void TestAdmission::cacheStaysBounded()
{
    TableRoutes routes;
    Admission admission(&routes, nullptr);
    // Senders that the address decides take no room at all.
    for (int i = 0; i < 1000; ++i)
        QVERIFY(admission.admits(QHostAddress(quint32(0x7f000000u + quint32(i))), Lo));
    QCOMPARE(admission.cachedVerdicts(), 0);
    for (int i = 0; i < Admission::CacheLimit + 100; ++i)
        admission.admits(QHostAddress(quint32(0xc6120000u + quint32(i))), Lan); // 198.18/15
    QVERIFY(admission.cachedVerdicts() <= Admission::CacheLimit);
    QVERIFY(admission.cachedVerdicts() > 0);
}

void TestAdmission::outsideSenderIsNoClient_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::newRow("keep-alive") << QByteArray::fromHex("a0a04b41");
    QTest::newRow("payload") << QByteArray::fromHex("a0a0010203040506070809");
    QTest::newRow("junk") << QByteArray::fromHex("0102");
}

void TestAdmission::outsideSenderIsNoClient()
{
    QFETCH(QByteArray, datagram);
    TableRoutes routes;
    routes.answers.insert(QStringLiteral("198.51.100.7"), ViaGateway);
    Admission admission(&routes, nullptr);
    ClientTable clients;

    const Intake::Step step = Intake::take(datagram, QHostAddress(QStringLiteral("::ffff:198.51.100.7")), Wan,
                                           clients, &admission);
    QCOMPARE(step.kind, Datagram::Kind::NotClientDatagram);
    QCOMPARE(step.outside, datagram.startsWith("\xa0\xa0"));
    QVERIFY(!step.join);
    QVERIFY(!step.report);
    QCOMPARE(clients.size(), 0);
    // Junk is dropped before anyone is asked about its sender.
    QCOMPARE(routes.asked.size(), step.outside ? 1 : 0);
}

QTEST_APPLESS_MAIN(TestAdmission)
#include "tst_admission.moc"

// Who may become a client: by the sender's address, the interface its
// datagram arrived on and the addresses configured on the machine's
// interfaces. The machine here is written as `ip addr` shows such a one; the
// network shapes it stands for run for real in tst_programnetns.

#include "bridge/admission.h"
#include "bridge/intake.h"

#include <QtTest>

namespace {
// Interfaces of the machine in these tests.
constexpr int Lo = 1;
constexpr int Lan = 2;  // 192.168.1.5/24, 2001:db8::1/64, fe80::1/64, 169.254.3.4/16
constexpr int Ppp = 3;  // 10.64.0.2 peer 10.64.0.1 (pppd's way)
constexpr int Tun = 4;  // a VPN: 10.8.0.2/24, 2001:db8:8::2/64
constexpr int Wifi = 5; // a second link on the LAN's subnet: 192.168.1.6/24

InterfaceAddress address(const char *local, int prefix, const char *broadcast = nullptr, const char *peer = nullptr)
{
    InterfaceAddress a;
    a.local = QHostAddress(QLatin1String(local));
    a.prefixLength = prefix;
    if (broadcast)
        a.broadcast = QHostAddress(QLatin1String(broadcast));
    if (peer)
        a.peer = QHostAddress(QLatin1String(peer));
    return a;
}

class TableInterfaces : public InterfaceAddressSource
{
public:
    TableInterfaces()
    {
        table[Lo] = {true, {address("127.0.0.1", 8), address("::1", 128)}};
        table[Lan] = {false,
                      {address("192.168.1.5", 24, "192.168.1.255"), address("2001:db8::1", 64),
                       address("fe80::1", 64), address("169.254.3.4", 16, "169.254.255.255")}};
        table[Ppp] = {false, {address("10.64.0.2", 32, nullptr, "10.64.0.1"), address("fe80::64", 64)}};
        table[Tun] = {false, {address("10.8.0.2", 24, "10.8.0.255"), address("2001:db8:8::2", 64)}};
        table[Wifi] = {false, {address("192.168.1.6", 24, "192.168.1.255"), address("fe80::6", 64)}};
    }
    const InterfaceTable &interfaces() override
    {
        ++asked;
        return table;
    }
    InterfaceTable table;
    int asked = 0;
};
} // namespace

class TestAdmission : public QObject
{
    Q_OBJECT

private slots:
    void admission_data();
    void admission();
    void verdictsAreCachedUntilAddressesChange();
    void verdictsAreKeptPerArrivalInterface();
    void cacheStaysBounded();
    void outsideSenderIsNoClient_data();
    void outsideSenderIsNoClient();
    void replySource_data();
    void replySource();
};

void TestAdmission::admission_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<int>("arrival"); // the interface the datagram arrived on
    QTest::addColumn<bool>("local");  // admitted for the local network
    QTest::addColumn<bool>("any");    // admitted with acceptAnySender

    QTest::newRow("v4 loopback") << "127.0.0.1" << Lo << true << true;
    QTest::newRow("v4 loopback, all of 127/8") << "127.200.3.4" << Lo << true << true;
    QTest::newRow("v4-mapped loopback") << "::ffff:127.0.0.1" << Lo << true << true;
    QTest::newRow("v6 loopback") << "::1" << Lo << true << true;
    QTest::newRow("v4 loopback from a link") << "127.0.0.1" << Ppp << false << true;
    QTest::newRow("v6 loopback from a link") << "::1" << Lan << false << true;

    QTest::newRow("v4 unspecified") << "0.0.0.0" << Lan << false << false;
    QTest::newRow("v4-mapped unspecified") << "::ffff:0.0.0.0" << Lan << false << false;
    QTest::newRow("v6 unspecified") << "::" << Lan << false << false;
    QTest::newRow("v4 limited broadcast") << "255.255.255.255" << Lan << false << false;
    QTest::newRow("v4 multicast") << "224.0.0.251" << Lan << false << false;
    QTest::newRow("v6 multicast") << "ff02::1" << Lan << false << false;
    QTest::newRow("v4 the LAN's broadcast") << "192.168.1.255" << Lan << false << false;
    QTest::newRow("v4 the VPN's broadcast from the LAN") << "10.8.0.255" << Lan << false << false;

    QTest::newRow("v4 on the LAN") << "192.168.1.20" << Lan << true << true;
    QTest::newRow("v4-mapped on the LAN") << "::ffff:192.168.1.20" << Lan << true << true;
    QTest::newRow("v4 the LAN's network address") << "192.168.1.0" << Lan << true << true;
    QTest::newRow("v6 on the LAN") << "2001:db8::5" << Lan << true << true;
    QTest::newRow("v6 link-local on the LAN") << "fe80::2%2" << Lan << true << true;
    QTest::newRow("v4 link-local on the LAN") << "169.254.10.20" << Lan << true << true;
    QTest::newRow("v4 on the LAN's subnet, over the second link") << "192.168.1.20" << Wifi << true << true;
    QTest::newRow("v4 on the VPN's subnet") << "10.8.0.6" << Tun << true << true;
    QTest::newRow("v6 on the VPN's subnet") << "2001:db8:8::6" << Tun << true << true;
    QTest::newRow("v4 point-to-point peer") << "10.64.0.1" << Ppp << true << true;
    QTest::newRow("v6 link-local on the point-to-point link") << "fe80::1:1%3" << Ppp << true << true;

    // Routes do not count: the internet through a tunnel or a link.
    QTest::newRow("v4 internet through the VPN") << "203.0.113.9" << Tun << false << true;
    QTest::newRow("v6 internet through the VPN") << "2001:db8:ff::9" << Tun << false << true;
    QTest::newRow("v4 internet through the point-to-point link") << "203.0.113.9" << Ppp << false << true;
    QTest::newRow("v4 next to the peer") << "10.64.0.3" << Ppp << false << true;

    QTest::newRow("v4 LAN address from the VPN") << "192.168.1.20" << Tun << false << true;
    QTest::newRow("v6 LAN address from the VPN") << "2001:db8::5" << Tun << false << true;
    QTest::newRow("v4 link-local from another link") << "169.254.7.7" << Tun << false << true;
    QTest::newRow("v4 the peer from the LAN") << "10.64.0.1" << Lan << false << true;

    // The machine's own addresses: over loopback, or on the interface that
    // holds them (a program here sending to the LAN address).
    QTest::newRow("v4 own address over loopback") << "192.168.1.5" << Lo << true << true;
    QTest::newRow("v4 own address on its interface") << "192.168.1.5" << Lan << true << true;
    QTest::newRow("v6 own address on its interface") << "2001:db8::1" << Lan << true << true;
    QTest::newRow("v6 own link-local on its interface") << "fe80::1%2" << Lan << true << true;
    QTest::newRow("v4 own address from another link") << "192.168.1.5" << Tun << false << true;
    QTest::newRow("v6 own address from another link") << "2001:db8::1" << Tun << false << true;
    QTest::newRow("v4 own address on the second link") << "192.168.1.5" << Wifi << false << true;
}

void TestAdmission::admission()
{
    QFETCH(QString, sender);
    QFETCH(int, arrival);
    QFETCH(bool, local);
    QFETCH(bool, any);

    const QHostAddress address(sender);
    QVERIFY(!address.isNull());
    TableInterfaces interfaces;
    Admission admission(&interfaces, nullptr);
    QCOMPARE(admission.admits(address, arrival), local);
    admission.setAcceptAnySender(true);
    QCOMPARE(admission.admits(address, arrival), any);
    // No interfaces known at all: only loopback senders get in, or with
    // acceptAny all that the address alone does not rule out.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    const bool loopback = isV4 ? (v4 >> 24) == 127 : address == QHostAddress(QHostAddress::LocalHostIPv6);
    const bool broadcast = sender.endsWith(QLatin1String(".255"));
    Admission blind(nullptr, nullptr);
    QCOMPARE(blind.admits(address, arrival), loopback);
    blind.setAcceptAnySender(true);
    QCOMPARE(blind.admits(address, arrival), any || (broadcast && !address.isBroadcast()));
}

void TestAdmission::verdictsAreCachedUntilAddressesChange()
{
    TableInterfaces interfaces;
    interfaces.table[Tun].addresses.clear(); // the VPN not yet up
    Admission admission(&interfaces, nullptr);
    const QHostAddress vpnPeer(QStringLiteral("10.8.0.6"));
    for (int i = 0; i < 3; ++i)
        QVERIFY(!admission.admits(vpnPeer, Tun));
    QCOMPARE(interfaces.asked, 1);

    // The VPN comes up with its address.
    interfaces.table[Tun].addresses.append(address("10.8.0.2", 24, "10.8.0.255"));
    QVERIFY(!admission.admits(vpnPeer, Tun)); // what was known still holds
    admission.forget();
    QVERIFY(admission.admits(vpnPeer, Tun));
    QCOMPARE(interfaces.asked, 2);
}

void TestAdmission::verdictsAreKeptPerArrivalInterface()
{
    // The genuine LAN host first, then a forger of its address on the VPN:
    // the verdict for the one is no verdict for the other.
    TableInterfaces interfaces;
    Admission admission(&interfaces, nullptr);
    const QHostAddress host(QStringLiteral("::ffff:192.168.1.20"));
    QVERIFY(admission.admits(host, Lan));
    QVERIFY(!admission.admits(host, Tun));
    QVERIFY(admission.admits(host, Lan));
    QVERIFY(!admission.admits(host, Tun));
    QCOMPARE(interfaces.asked, 2);
    QCOMPARE(admission.cachedVerdicts(), 2);
}

void TestAdmission::cacheStaysBounded()
{
    TableInterfaces interfaces;
    Admission admission(&interfaces, nullptr);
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
    TableInterfaces interfaces;
    Admission admission(&interfaces, nullptr);
    ClientTable clients;

    const Intake::Step step = Intake::take(datagram, QHostAddress(QStringLiteral("::ffff:198.51.100.7")), Tun,
                                           clients, &admission);
    QCOMPARE(step.kind, Datagram::Kind::NotClientDatagram);
    QCOMPARE(step.outside, datagram.startsWith("\xa0\xa0"));
    QVERIFY(!step.join);
    QVERIFY(!step.report);
    QCOMPARE(clients.size(), 0);
    // Junk is dropped before anyone is asked about its sender.
    QCOMPARE(interfaces.asked, step.outside ? 1 : 0);
}

void TestAdmission::replySource_data()
{
    QTest::addColumn<QString>("destination"); // the address a LAN client sent to
    QTest::addColumn<bool>("kept");           // its reports leave from there
    QTest::newRow("the LAN address") << "::ffff:192.168.1.5" << true;
    QTest::newRow("the LAN's IPv6 address") << "2001:db8::1" << true;
    QTest::newRow("the LAN's broadcast") << "::ffff:192.168.1.255" << false;
    QTest::newRow("the LAN's broadcast, plain IPv4") << "192.168.1.255" << false;
    QTest::newRow("the VPN's broadcast") << "::ffff:10.8.0.255" << false;
    QTest::newRow("the limited broadcast") << "::ffff:255.255.255.255" << false;
    QTest::newRow("v4 all hosts") << "::ffff:224.0.0.1" << false;
    QTest::newRow("v6 all nodes") << "ff02::1" << false;
    QTest::newRow("not known") << "" << false;
}

void TestAdmission::replySource()
{
    QFETCH(QString, destination);
    QFETCH(bool, kept);
    TableInterfaces interfaces;
    Admission admission(&interfaces, nullptr);
    ClientTable clients;
    const QHostAddress sentTo(destination);
    const Intake::Step step = Intake::take(QByteArray::fromHex("a0a04b41"),
                                           QHostAddress(QStringLiteral("::ffff:192.168.1.20")), Lan, clients,
                                           &admission, sentTo);
    QVERIFY(step.joined());
    QHostAddress from;
    clients.walk([&](const QString &, const QHostAddress &, qint64, const ReplyPath &path) { from = path.local; });
    QCOMPARE(from, kept ? sentTo : QHostAddress());
}

QTEST_APPLESS_MAIN(TestAdmission)
#include "tst_admission.moc"

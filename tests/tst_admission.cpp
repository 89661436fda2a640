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
constexpr int Wg = 6;      // as wg-quick leaves it: 10.66.0.2/32, route 10.66.0.0/24
constexpr int Overlay = 7; // /32 and /128, routes 100.64.0.0/10, fd7a:115c:a1e0::/48 in table 52
constexpr int Wide = 8;    // a tunnel given 10.9.0.2/1 and 2001:db8:9::2/12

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

OnLinkRoute route(const char *destination, int prefix, quint32 table = 254)
{
    OnLinkRoute r;
    r.destination = QHostAddress(QLatin1String(destination));
    r.prefixLength = prefix;
    r.table = table;
    return r;
}

NetworkInterfaceAddresses interface(bool loopback, QVector<InterfaceAddress> addresses,
                                    QVector<OnLinkRoute> routes = {})
{
    NetworkInterfaceAddresses i;
    i.loopback = loopback;
    i.addresses = std::move(addresses);
    i.routes = std::move(routes);
    return i;
}

// The routes are those the kernel and the tools add: one for each
// address's subnet, and the tools' own.
class TableInterfaces : public InterfaceAddressSource
{
public:
    TableInterfaces()
    {
        table[Lo] = interface(true, {address("127.0.0.1", 8), address("::1", 128)});
        // With a /32 and a /128 from DHCP and DHCPv6, their links' prefixes
        // in routes (router advertisements' for IPv6).
        table[Lan] = interface(false,
                               {address("192.168.1.5", 24, "192.168.1.255"), address("2001:db8::1", 64),
                                address("fe80::1", 64), address("169.254.3.4", 16, "169.254.255.255"),
                                address("10.67.0.10", 32), address("2001:db8:cc::10", 128)},
                               {route("192.168.1.0", 24), route("2001:db8::", 64), route("fe80::", 64),
                                route("169.254.0.0", 16), route("10.67.0.0", 24), route("2001:db8:cc::", 64)});
        // pppd's: the peer's /32, and the default route to the link.
        table[Ppp] = interface(false, {address("10.64.0.2", 32, nullptr, "10.64.0.1"), address("fe80::64", 64)},
                               {route("10.64.0.1", 32), route("0.0.0.0", 0), route("fe80::", 64)});
        // A full tunnel (0/1, 128/1, 2000::/3) with a pushed device route.
        table[Tun] = interface(false, {address("10.8.0.2", 24, "10.8.0.255"), address("2001:db8:8::2", 64)},
                               {route("10.8.0.0", 24), route("2001:db8:8::", 64), route("0.0.0.0", 1),
                                route("128.0.0.0", 1), route("2000::", 3), route("::", 0, 51820),
                                route("10.233.0.0", 24)});
        table[Wifi] = interface(false, {address("192.168.1.6", 24, "192.168.1.255"), address("fe80::6", 64)},
                                {route("192.168.1.0", 24), route("fe80::", 64)});
        table[Wg] = interface(false, {address("10.66.0.2", 32)}, {route("10.66.0.0", 24)});
        table[Overlay] = interface(false, {address("100.101.102.103", 32), address("fd7a:115c:a1e0::5", 128)},
                                   {route("100.64.0.0", 10, 52), route("fd7a:115c:a1e0::", 48, 52)});
        table[Wide] = interface(false, {address("10.9.0.2", 1), address("2001:db8:9::2", 12)});
    }
    const InterfaceTable &interfaces() override
    {
        ++asked;
        return table;
    }
    bool complete() const override { return whole; }
    InterfaceTable table;
    int asked = 0;
    bool whole = true;
};

// The machine's address that a datagram from `sender` arriving on `arrival`
// was sent to: one of that interface's, of the sender's family (IPv4 for an
// IPv4-mapped sender, as a dual-stack socket reads an IPv4 datagram).
QHostAddress destinationFor(TableInterfaces &interfaces, const QHostAddress &sender, int arrival)
{
    bool isV4 = false;
    sender.toIPv4Address(&isV4);
    for (const InterfaceAddress &a : interfaces.table.value(arrival).addresses)
        if ((a.local.protocol() == QAbstractSocket::IPv4Protocol) == isV4)
            return a.local;
    return isV4 ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(QHostAddress::LocalHostIPv6);
}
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
    void tableReadInPartKeepsNoVerdict();
    void mappedSendersOfIPv6Datagrams_data();
    void mappedSendersOfIPv6Datagrams();
    void outsideSenderIsNoClient_data();
    void outsideSenderIsNoClient();
    void replySource_data();
    void replySource();
    void prefixBounds_data();
    void prefixBounds();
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
    // The kernel drops loopback sources that come from outside: these are
    // programs of this machine sending to an address of the link's.
    QTest::newRow("v4 loopback to a link's address") << "127.0.0.1" << Ppp << true << true;
    QTest::newRow("v6 loopback to a link's address") << "::1" << Lan << true << true;

    QTest::newRow("v4 unspecified") << "0.0.0.0" << Lan << false << false;
    QTest::newRow("v4-mapped unspecified") << "::ffff:0.0.0.0" << Lan << false << false;
    QTest::newRow("v6 unspecified") << "::" << Lan << false << false;
    QTest::newRow("v4 limited broadcast") << "255.255.255.255" << Lan << false << false;
    QTest::newRow("v4 multicast") << "224.0.0.251" << Lan << false << false;
    QTest::newRow("v6 multicast") << "ff02::1" << Lan << false << false;
    QTest::newRow("v4 the LAN's broadcast") << "192.168.1.255" << Lan << false << false;
    QTest::newRow("v4 the VPN's broadcast from the LAN") << "10.8.0.255" << Lan << false << false;
    // Broadcast to kernels before 5.14.
    QTest::newRow("v4 the LAN's network address") << "192.168.1.0" << Lan << false << false;
    QTest::newRow("v4 an on-link route's first address") << "10.66.0.0" << Wg << false << false;
    QTest::newRow("v4 an on-link route's last address") << "10.66.0.255" << Wg << false << false;

    QTest::newRow("v4 on the LAN") << "192.168.1.20" << Lan << true << true;
    QTest::newRow("v4-mapped on the LAN") << "::ffff:192.168.1.20" << Lan << true << true;
    QTest::newRow("v6 on the LAN") << "2001:db8::5" << Lan << true << true;
    QTest::newRow("v6 link-local on the LAN") << "fe80::2%2" << Lan << true << true;
    QTest::newRow("v4 link-local on the LAN") << "169.254.10.20" << Lan << true << true;
    QTest::newRow("v4 on the LAN's subnet, over the second link") << "192.168.1.20" << Wifi << true << true;
    QTest::newRow("v4 on the VPN's subnet") << "10.8.0.6" << Tun << true << true;
    QTest::newRow("v6 on the VPN's subnet") << "2001:db8:8::6" << Tun << true << true;
    QTest::newRow("v4 point-to-point peer") << "10.64.0.1" << Ppp << true << true;
    QTest::newRow("v6 link-local on the point-to-point link") << "fe80::1:1%3" << Ppp << true << true;

    // On-link routes put their subnets on the link: a /32 or /128 address
    // with the link's prefix in a route, in the main table or one of its own.
    QTest::newRow("v4 the wg-quick peer") << "10.66.0.1" << Wg << true << true;
    QTest::newRow("v4 another host of the tunnel") << "10.66.0.7" << Wg << true << true;
    QTest::newRow("v4 the overlay, its routes in table 52") << "100.90.1.2" << Overlay << true << true;
    QTest::newRow("v6 the overlay, its routes in table 52") << "fd7a:115c:a1e0::9" << Overlay << true << true;
    QTest::newRow("v4 a VPN's pushed device route") << "10.233.0.7" << Tun << true << true;
    QTest::newRow("v6 DHCPv6 /128, the prefix from advertisements") << "2001:db8:cc::2" << Lan << true << true;
    QTest::newRow("v4 a /32 with an on-link route") << "10.67.0.2" << Lan << true << true;
    QTest::newRow("v4 next to the overlay's /10") << "100.128.0.1" << Overlay << false << true;
    QTest::newRow("v4 the tunnel's subnet from the LAN") << "10.66.0.7" << Lan << false << true;

    // Wide prefixes are the internet: a full tunnel's routes, a default
    // route to a link, an address given a /1 or a /12.
    QTest::newRow("v4 internet through the VPN's /1 routes") << "203.0.113.9" << Tun << false << true;
    QTest::newRow("v6 internet through 2000::/3 and a default route") << "2001:db8:ff::9" << Tun << false << true;
    QTest::newRow("v4 internet through a default route to the link") << "203.0.113.9" << Ppp << false << true;
    QTest::newRow("v4 next to the peer") << "10.64.0.3" << Ppp << false << true;
    QTest::newRow("v4 inside an address's /1") << "10.200.0.1" << Wide << false << true;
    QTest::newRow("v6 inside an address's /12") << "2001:db8:ff::9" << Wide << false << true;

    QTest::newRow("v4 LAN address from the VPN") << "192.168.1.20" << Tun << false << true;
    QTest::newRow("v6 LAN address from the VPN") << "2001:db8::5" << Tun << false << true;
    QTest::newRow("v4 link-local from another link") << "169.254.7.7" << Tun << false << true;
    QTest::newRow("v4 the peer from the LAN") << "10.64.0.1" << Lan << false << true;

    // The machine's own addresses: a program here sending to any address of
    // the machine's, which the kernel delivers on the interface that holds
    // the destination. IPv4 wherever it arrives (the kernel drops IPv4 from
    // outside with a local source); IPv6 only on the interface that holds
    // the source, or on loopback: from another link it may be forged.
    QTest::newRow("v4 own address over loopback") << "192.168.1.5" << Lo << true << true;
    QTest::newRow("v4 own address on its interface") << "192.168.1.5" << Lan << true << true;
    QTest::newRow("v6 own address on its interface") << "2001:db8::1" << Lan << true << true;
    QTest::newRow("v6 own address over loopback") << "2001:db8::1" << Lo << true << true;
    QTest::newRow("v6 own link-local on its interface") << "fe80::1%2" << Lan << true << true;
    QTest::newRow("v4 own address to another link's") << "192.168.1.5" << Tun << true << true;
    QTest::newRow("v6 own address from another link") << "2001:db8::1" << Tun << false << true;
    QTest::newRow("v6 own VPN address from the LAN") << "2001:db8:8::2" << Lan << false << true;
    QTest::newRow("v4 own address to the second link's") << "192.168.1.5" << Wifi << true << true;
    QTest::newRow("v4 own /32 to the LAN's") << "10.66.0.2" << Lan << true << true;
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
    const QHostAddress to = destinationFor(interfaces, address, arrival);
    Admission admission(&interfaces, nullptr);
    QCOMPARE(admission.admits(address, arrival, to), local);
    admission.setAcceptAnySender(true);
    QCOMPARE(admission.admits(address, arrival, to), any);
    // No interfaces known at all: only loopback senders get in, or with
    // acceptAny all that the address alone does not rule out (a subnet's
    // edges take the subnets to know).
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    const bool loopback = isV4 ? (v4 >> 24) == 127 : address == QHostAddress(QHostAddress::LocalHostIPv6);
    const bool edge = isV4 && ((v4 & 0xff) == 0 || (v4 & 0xff) == 0xff) && v4 != 0 && v4 != 0xffffffffu;
    Admission blind(nullptr, nullptr);
    QCOMPARE(blind.admits(address, arrival, to), loopback);
    blind.setAcceptAnySender(true);
    QCOMPARE(blind.admits(address, arrival, to), any || edge);
}

void TestAdmission::verdictsAreCachedUntilAddressesChange()
{
    TableInterfaces interfaces;
    interfaces.table[Tun].addresses.clear(); // the VPN not yet up
    Admission admission(&interfaces, nullptr);
    interfaces.table[Tun].routes.clear();
    const QHostAddress vpnPeer(QStringLiteral("10.8.0.6"));
    const QHostAddress to(QStringLiteral("10.8.0.2"));
    for (int i = 0; i < 3; ++i)
        QVERIFY(!admission.admits(vpnPeer, Tun, to));
    QCOMPARE(interfaces.asked, 1);

    // The VPN comes up with its address.
    interfaces.table[Tun].addresses.append(address("10.8.0.2", 24, "10.8.0.255"));
    QVERIFY(!admission.admits(vpnPeer, Tun, to)); // what was known still holds
    admission.forget();
    QVERIFY(admission.admits(vpnPeer, Tun, to));
    QCOMPARE(interfaces.asked, 2);
}

void TestAdmission::verdictsAreKeptPerArrivalInterface()
{
    // The genuine LAN host first, then a forger of its address on the VPN:
    // the verdict for the one is no verdict for the other.
    TableInterfaces interfaces;
    Admission admission(&interfaces, nullptr);
    const QHostAddress host(QStringLiteral("::ffff:192.168.1.20"));
    const QHostAddress lanAddress(QStringLiteral("192.168.1.5")), vpnAddress(QStringLiteral("10.8.0.2"));
    QVERIFY(admission.admits(host, Lan, lanAddress));
    QVERIFY(!admission.admits(host, Tun, vpnAddress));
    QVERIFY(admission.admits(host, Lan, lanAddress));
    QVERIFY(!admission.admits(host, Tun, vpnAddress));
    QCOMPARE(interfaces.asked, 2);
    QCOMPARE(admission.cachedVerdicts(), 2);
}

void TestAdmission::cacheStaysBounded()
{
    TableInterfaces interfaces;
    Admission admission(&interfaces, nullptr);
    // Senders that the address decides take no room at all.
    const QHostAddress to(QHostAddress::LocalHost);
    for (int i = 0; i < 1000; ++i)
        QVERIFY(admission.admits(QHostAddress(quint32(0x7f000000u + quint32(i))), Lo, to));
    QCOMPARE(admission.cachedVerdicts(), 0);
    for (int i = 0; i < Admission::CacheLimit + 100; ++i)
        admission.admits(QHostAddress(quint32(0xc6120000u + quint32(i))), Lan, to); // 198.18/15
    QVERIFY(admission.cachedVerdicts() <= Admission::CacheLimit);
    QVERIFY(admission.cachedVerdicts() > 0);
}

void TestAdmission::tableReadInPartKeepsNoVerdict()
{
    // A read of the kernel's table cut short holds less than the kernel has:
    // each verdict is drawn anew until the table is whole.
    TableInterfaces interfaces;
    interfaces.whole = false;
    interfaces.table[Wg].routes.clear();
    Admission admission(&interfaces, nullptr);
    const QHostAddress peer(QStringLiteral("10.66.0.1")), to(QStringLiteral("10.66.0.2"));
    QVERIFY(!admission.admits(peer, Wg, to));
    QCOMPARE(admission.cachedVerdicts(), 0);
    interfaces.table[Wg].routes.append(route("10.66.0.0", 24));
    interfaces.whole = true;
    QVERIFY(admission.admits(peer, Wg, to));
    QCOMPARE(admission.cachedVerdicts(), 1);
}

void TestAdmission::mappedSendersOfIPv6Datagrams_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<int>("arrival");
    QTest::addColumn<bool>("local");
    // No IPv4-mapped source is ever on the wire, and the kernel's IPv4
    // checks of local and loopback sources never see one in an IPv6
    // header: such a sender counts only as the interface has it.
    QTest::newRow("loopback, from a link") << "::ffff:127.0.0.1" << Lan << false;
    QTest::newRow("loopback, over loopback") << "::ffff:127.0.0.1" << Lo << true;
    QTest::newRow("own address, from another link") << "::ffff:192.168.1.5" << Tun << false;
    QTest::newRow("own address, on its interface") << "::ffff:192.168.1.5" << Lan << true;
    QTest::newRow("a LAN host, on the LAN") << "::ffff:192.168.1.20" << Lan << true;
    QTest::newRow("a LAN host, from the VPN") << "::ffff:192.168.1.20" << Tun << false;
}

void TestAdmission::mappedSendersOfIPv6Datagrams()
{
    QFETCH(QString, sender);
    QFETCH(int, arrival);
    QFETCH(bool, local);
    TableInterfaces interfaces;
    Admission admission(&interfaces, nullptr);
    const QHostAddress address(sender);
    QCOMPARE(admission.admits(address, arrival, QHostAddress(QStringLiteral("2001:db8::1"))), local);
    // The same sender in an IPv4 datagram is the kernel's to vouch for.
    const bool ipv4 = admission.admits(address, arrival, QHostAddress(QStringLiteral("192.168.1.5")));
    QCOMPARE(ipv4, local || !sender.endsWith(QLatin1String(".20")));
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

void TestAdmission::prefixBounds_data()
{
    // One link with one address or one on-link route of this prefix, and a
    // sender in it: the rows on both sides of each bound.
    QTest::addColumn<QString>("local"); // the link's address, or a route's destination
    QTest::addColumn<int>("prefix");
    QTest::addColumn<bool>("byRoute");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<bool>("admitted");

    for (const bool byRoute : {false, true}) {
        const char *way = byRoute ? "route" : "address";
        // The widest networks of hosts: IPv4 /8, IPv6 /16.
        QTest::addRow("v4 %s /8", way) << "10.0.0.2" << 8 << byRoute << "10.200.0.1" << true;
        QTest::addRow("v4 %s /7", way) << "10.0.0.2" << 7 << byRoute << "10.200.0.1" << false;
        QTest::addRow("v6 %s /16", way) << "2001:db8::2" << 16 << byRoute << "2001:ffff::1" << true;
        QTest::addRow("v6 %s /15", way) << "2001:db8::2" << 15 << byRoute << "2001:ffff::1" << false;
    }
    // A /30's first and last addresses are its network and broadcast ones;
    // a /31 has only its two hosts (RFC 3021), and IPv6 no broadcast.
    QTest::newRow("v4 /30 first") << "10.1.0.1" << 30 << false << "10.1.0.0" << false;
    QTest::newRow("v4 /30 host") << "10.1.0.1" << 30 << false << "10.1.0.2" << true;
    QTest::newRow("v4 /30 last") << "10.1.0.1" << 30 << false << "10.1.0.3" << false;
    QTest::newRow("v4 /31 first") << "10.1.0.1" << 31 << false << "10.1.0.0" << true;
    QTest::newRow("v4 /31 route first") << "10.1.0.0" << 31 << true << "10.1.0.0" << true;
    QTest::newRow("v4 /30 route last") << "10.1.0.0" << 30 << true << "10.1.0.3" << false;
    QTest::newRow("v6 /127 first") << "2001:db8::1" << 127 << false << "2001:db8::" << true;
    QTest::newRow("v6 /127 route first") << "2001:db8::" << 127 << true << "2001:db8::" << true;
}

void TestAdmission::prefixBounds()
{
    QFETCH(QString, local);
    QFETCH(int, prefix);
    QFETCH(bool, byRoute);
    QFETCH(QString, sender);
    QFETCH(bool, admitted);
    const bool v4 = QHostAddress(local).protocol() == QAbstractSocket::IPv4Protocol;
    // Through a route, the link's own address is outside the route's subnet.
    const char *own = v4 ? "192.0.2.9" : "2001:db8:ffff::9";
    const QByteArray localText = local.toLatin1();
    TableInterfaces interfaces;
    interfaces.table.clear();
    interfaces.table[Lan] = byRoute ? interface(false, {address(own, v4 ? 32 : 128)},
                                                {route(localText.constData(), prefix)})
                                    : interface(false, {address(localText.constData(), prefix)});
    Admission admission(&interfaces, nullptr);
    QCOMPARE(admission.admits(QHostAddress(sender), Lan, QHostAddress(QLatin1String(own))), admitted);
}

QTEST_APPLESS_MAIN(TestAdmission)
#include "tst_admission.moc"

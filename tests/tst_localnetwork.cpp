// The local-network rule: which senders may become clients, by their
// address and by the machine's route back to them.

#include "bridge/intake.h"
#include "bridge/localnetwork.h"

#include <QtTest>

namespace {
// Routes from a table: what the kernel would answer for each address.
class TableRoutes : public RouteSource
{
public:
    // Notes the question before answering it, so a test can check what was asked as well as the
    // verdict. An address missing from the table comes back as Unreachable.
    RouteBack routeBack(const QHostAddress &address) override
    {
        asked.append(address.toString());
        return answers.value(address.toString(), RouteBack::Unreachable);
    }
    QHash<QString, RouteBack> answers;
    // One entry per call, in order and with repeats kept; its size is thus the number of
    // questions, which is how the tests tell a cached verdict from a fresh one.
    QStringList asked;
};
} // namespace

// Needed for the type to be a column of test data; it has to stand at global scope, ahead of the
// first addColumn or QFETCH that uses it.
Q_DECLARE_METATYPE(RouteBack)

class TestLocalNetwork : public QObject
{
    Q_OBJECT

private slots:
    void admission_data();
    void admission();
    void verdictsAreCachedUntilRoutesChange();
    void cacheStaysBounded();
    void outsideSenderIsNoClient_data();
    void outsideSenderIsNoClient();
};

// Where the asked column is empty, the route column has no effect: admission() then leaves the
// table without an entry.
void TestLocalNetwork::admission_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<RouteBack>("route"); // the kernel's answer, if asked
    QTest::addColumn<bool>("acceptAny");
    QTest::addColumn<bool>("admitted");
    QTest::addColumn<QString>("asked"); // the address the routes are asked for; empty: not asked

    using B = RouteBack;
    // Decided by the address alone.
    QTest::newRow("v4 loopback") << "127.0.0.1" << B::Unreachable << false << true << "";
    QTest::newRow("v4 loopback, all of 127/8") << "127.200.3.4" << B::Unreachable << false << true << "";
    QTest::newRow("v4-mapped loopback") << "::ffff:127.0.0.1" << B::Unreachable << false << true << "";
    QTest::newRow("v6 loopback") << "::1" << B::Unreachable << false << true << "";
    QTest::newRow("v6 link-local with scope") << "fe80::1:2%eth0" << B::Unreachable << false << true << "";
    QTest::newRow("v6 link-local, numeric scope") << "fe80::abcd%3" << B::Unreachable << false << true << "";
    QTest::newRow("v4 link-local") << "169.254.10.20" << B::Unreachable << false << true << "";
    QTest::newRow("v4-mapped link-local") << "::ffff:169.254.1.1" << B::Unreachable << false << true << "";
    // Decided by the route back.
    QTest::newRow("v4 on-link") << "192.168.1.20" << B::OnLink << false << true << "192.168.1.20";
    // The answer is stored under the plain IPv4 text. A question in the mapped form would miss it,
    // get Unreachable and fail the row.
    QTest::newRow("v4-mapped on-link, asked as v4") << "::ffff:192.168.1.20" << B::OnLink << false << true
                                                    << "192.168.1.20";
    QTest::newRow("v4 device route, no gateway (VPN)") << "10.8.0.6" << B::OnLink << false << true << "10.8.0.6";
    QTest::newRow("v4 own address") << "192.168.1.5" << B::Local << false << true << "192.168.1.5";
    QTest::newRow("v4 behind a gateway") << "198.51.100.7" << B::ViaGateway << false << false << "198.51.100.7";
    QTest::newRow("v4-mapped behind a gateway") << "::ffff:198.51.100.7" << B::ViaGateway << false << false
                                                << "198.51.100.7";
    QTest::newRow("v4 unreachable") << "203.0.113.1" << B::Unreachable << false << false << "203.0.113.1";
    QTest::newRow("v6 on-link") << "2001:db8::5" << B::OnLink << false << true << "2001:db8::5";
    QTest::newRow("v6 device route, no gateway") << "fd00:8::6" << B::OnLink << false << true << "fd00:8::6";
    QTest::newRow("v6 behind a gateway") << "2001:db8:1::5" << B::ViaGateway << false << false << "2001:db8:1::5";
    QTest::newRow("v6 unreachable") << "2001:db8:2::5" << B::Unreachable << false << false << "2001:db8:2::5";
    // Accept any sender: nothing is asked.
    QTest::newRow("any: behind a gateway") << "198.51.100.7" << B::ViaGateway << true << true << "";
    QTest::newRow("any: v6 unreachable") << "2001:db8:2::5" << B::Unreachable << true << true << "";
    QTest::newRow("any: loopback") << "127.0.0.1" << B::Unreachable << true << true << "";
}

void TestLocalNetwork::admission()
{
    QFETCH(QString, sender);
    QFETCH(RouteBack, route);
    QFETCH(bool, acceptAny);
    QFETCH(bool, admitted);
    QFETCH(QString, asked);

    TableRoutes routes;
    const QHostAddress address(sender);
    QVERIFY(!address.isNull());
    if (!asked.isEmpty())
        routes.answers.insert(asked, route);
    // Keeps working through the pointer it is given, so the table is declared first and outlives
    // it.
    LocalNetwork network(&routes);
    network.setAcceptAnySender(acceptAny);
    QCOMPARE(network.admits(address), admitted);
    // Compares the whole list: the right address, asked exactly once, or no question at all.
    QCOMPARE(routes.asked, asked.isEmpty() ? QStringList() : QStringList{asked});
    // No routes at all: only what the address decides gets in.
    LocalNetwork blind(nullptr);
    blind.setAcceptAnySender(acceptAny);
    QCOMPARE(blind.admits(address), acceptAny || (admitted && asked.isEmpty()));
}

void TestLocalNetwork::verdictsAreCachedUntilRoutesChange()
{
    TableRoutes routes;
    routes.answers.insert(QStringLiteral("10.8.0.6"), RouteBack::ViaGateway);
    LocalNetwork network(&routes);
    const QHostAddress vpnPeer(QStringLiteral("10.8.0.6"));
    for (int i = 0; i < 3; ++i)
        QVERIFY(!network.admits(vpnPeer));
    // Three calls, one question: a refusal is cached just as an admission would be.
    QCOMPARE(routes.asked.size(), 1);

    // The VPN comes up: the peer is now on a device route.
    routes.answers.insert(QStringLiteral("10.8.0.6"), RouteBack::OnLink);
    QVERIFY(!network.admits(vpnPeer)); // what was known still holds
    // The changed table alone alters nothing; dropping the cached verdicts makes the next call ask
    // again, which brings the count to 2.
    network.forget();
    QVERIFY(network.admits(vpnPeer));
    QCOMPARE(routes.asked.size(), 2);
}

void TestLocalNetwork::cacheStaysBounded()
{
    TableRoutes routes;
    LocalNetwork network(&routes);
    // Senders that the address decides take no room at all.
    for (int i = 0; i < 1000; ++i)
        QVERIFY(network.admits(QHostAddress(quint32(0x7f000000u + quint32(i)))));
    QCOMPARE(network.cachedVerdicts(), 0);
    // Each address is new and has no entry in the table, so each needs a verdict of its own, 100
    // more than the cache may hold.
    for (int i = 0; i < LocalNetwork::CacheLimit + 100; ++i)
        network.admits(QHostAddress(quint32(0xc6120000u + quint32(i)))); // 198.18/15
    // Only the bound is fixed, not which verdicts give way. The check for more than zero keeps a
    // cache that stores nothing from passing.
    QVERIFY(network.cachedVerdicts() <= LocalNetwork::CacheLimit);
    QVERIFY(network.cachedVerdicts() > 0);
}

void TestLocalNetwork::outsideSenderIsNoClient_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::newRow("keep-alive") << QByteArray::fromHex("a0a04b41");
    QTest::newRow("payload") << QByteArray::fromHex("a0a0010203040506070809");
    QTest::newRow("junk") << QByteArray::fromHex("0102");
}

void TestLocalNetwork::outsideSenderIsNoClient()
{
    QFETCH(QByteArray, datagram);
    TableRoutes routes;
    routes.answers.insert(QStringLiteral("198.51.100.7"), RouteBack::ViaGateway);
    LocalNetwork network(&routes);
    ClientTable clients;

    // The sender comes in mapped form while the table holds the plain one, so this also covers the
    // conversion on the way through intake.
    const Intake::Step step = Intake::take(datagram, QHostAddress(QStringLiteral("::ffff:198.51.100.7")),
                                           clients, &network);
    // A refused sender's keep-alive or payload gets the same kind as junk; the outside flag tells
    // them apart, set for the two rows that begin with A0 A0 and clear for 0102.
    QCOMPARE(step.kind, Datagram::Kind::NotClientDatagram);
    QCOMPARE(step.outside, datagram.startsWith("\xa0\xa0"));
    QVERIFY(!step.joined());
    // Holds for the payload row too: a refused sender's bytes yield nothing for the device.
    QVERIFY(!step.report);
    QCOMPARE(clients.size(), 0);
    // Junk is dropped before anyone is asked about its sender.
    QCOMPARE(routes.asked.size(), step.outside ? 1 : 0);
}

// No application object and no event loop are made. That is enough while every call here answers
// synchronously; a test that waits for signals or sockets would need another main.
QTEST_APPLESS_MAIN(TestLocalNetwork)
#include "tst_localnetwork.moc"

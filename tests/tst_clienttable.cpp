#include "bridge/clienttable.h"
#include "budget.h"

#include <QtTest>

#include <net/if.h>
#include <time.h>

namespace {
struct Visit {
    QString address;
    qint64 elapsedMs;
};

QList<Visit> walkAll(const ClientTable &table)
{
    QList<Visit> visits;
    table.walk([&](const QString &address, const QHostAddress &, qint64 elapsed, const ReplyPath &) {
        visits.append({address, elapsed});
    });
    return visits;
}
} // namespace

class TestClientTable : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void liveness_data();
    void liveness();
    void walkOrderIsAddressTextOrder();
    void refreshRestartsOnlyTheStopwatch();
    void removalDuringWalkVisitsEachEntryOnce();
    void clearEmpties();
    void defaultClockCountsSuspendedTime();
    void newcomerAtTheLimit_data();
    void newcomerAtTheLimit();
    void limitSetting_data();
    void limitSetting();
    void loweredLimitRemovesNobody();
    void linkLocalScopeIsResolvedOnJoin();
    void replyPathFollowsTheLastDatagram();
    void fullTableFindsEachStaleClientInTime();

private:
    ClientTable table;
    qint64 nowMs = 0;
};

void TestClientTable::init()
{
    table = ClientTable();
    nowMs = 1'000'000;
    table.setClock([this] { return nowMs; });
}

void TestClientTable::liveness_data()
{
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<bool>("live");
    QTest::newRow("0 ms") << qint64(0) << true;
    QTest::newRow("20000 ms") << qint64(20000) << true;
    QTest::newRow("20001 ms") << qint64(20001) << false;
    QTest::newRow("an hour") << qint64(3'600'000) << false;
    QTest::newRow("a night's suspend") << qint64(8 * 3'600'000) << false;
}

void TestClientTable::liveness()
{
    QFETCH(qint64, elapsed);
    QFETCH(bool, live);
    QVERIFY(table.refreshOrAdd(QStringLiteral("10.0.0.1")));
    nowMs += elapsed;
    const QList<Visit> visits = walkAll(table);
    QCOMPARE(visits.size(), 1);
    QCOMPARE(visits.first().elapsedMs, elapsed);
    QCOMPARE(ClientTable::isLive(visits.first().elapsedMs), live);
}

void TestClientTable::walkOrderIsAddressTextOrder()
{
    for (const char *address : {"10.0.0.9", "::ffff:127.0.0.1", "10.0.0.10", "192.168.1.2"})
        table.refreshOrAdd(QString::fromLatin1(address));
    QStringList order;
    for (const Visit &visit : walkAll(table))
        order.append(visit.address);
    QCOMPARE(order, QStringList({"10.0.0.10", "10.0.0.9", "192.168.1.2", "::ffff:127.0.0.1"}));
}

void TestClientTable::refreshRestartsOnlyTheStopwatch()
{
    QVERIFY(table.refreshOrAdd(QStringLiteral("10.0.0.1")));
    nowMs += 15000;
    QVERIFY(!table.refreshOrAdd(QStringLiteral("10.0.0.1"))); // one entry per host
    QCOMPARE(table.size(), 1);
    nowMs += 15000;
    QCOMPARE(walkAll(table).first().elapsedMs, qint64(15000));
}

void TestClientTable::removalDuringWalkVisitsEachEntryOnce()
{
    const QStringList addresses{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    for (const QString &address : addresses)
        table.refreshOrAdd(address);

    // Remove the visited entry and, once, an entry not yet visited: the walk
    // still visits exactly the entries present when it began.
    QStringList visited;
    bool removedAhead = false;
    table.walk([&](const QString &address, const QHostAddress &host, qint64, const ReplyPath &) {
        visited.append(address);
        QCOMPARE(host, QHostAddress(address));
        table.remove(address);
        if (!removedAhead)
            removedAhead = table.remove(QStringLiteral("10.0.0.3"));
    });
    QCOMPARE(visited, addresses);
    QCOMPARE(table.size(), 0);
    QVERIFY(walkAll(table).isEmpty()); // a fresh snapshot for the next walk
}

void TestClientTable::clearEmpties()
{
    table.refreshOrAdd(QStringLiteral("10.0.0.1"));
    table.refreshOrAdd(QStringLiteral("10.0.0.2"));
    table.clear();
    QCOMPARE(table.size(), 0);
    QVERIFY(table.refreshOrAdd(QStringLiteral("10.0.0.1"))); // added again as new
}

namespace {
qint64 clockMs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Set in the copy of this test that runs in a time namespace of its own.
const char InTimeNamespace[] = "CORVANE_TEST_IN_TIME_NAMESPACE";
// How far that namespace's boot clock runs ahead of its monotonic clock: as
// after a day of suspend, which the boot clock counts and the monotonic
// clock does not.
constexpr int SuspendedSeconds = 86400;
} // namespace

void TestClientTable::defaultClockCountsSuspendedTime()
{
    // On a machine that never slept the boot and monotonic clocks agree, so
    // the check runs again in a time namespace whose boot clock is a day
    // ahead (the user namespace lets any user make one). A wall clock is told
    // apart everywhere.
    if (!qEnvironmentVariableIsSet(InTimeNamespace)) {
        const QStringList unshare{QStringLiteral("--map-root-user"), QStringLiteral("--time"),
                                  QStringLiteral("--boottime"), QString::number(SuspendedSeconds)};
        if (QProcess::execute(QStringLiteral("unshare"), unshare + QStringList{QStringLiteral("true")}) != 0)
            QSKIP("cannot make a time namespace here (unshare --time)");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(InTimeNamespace), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QStringLiteral("unshare"), unshare + QStringList{QCoreApplication::applicationFilePath(),
                                                                     QStringLiteral("defaultClockCountsSuspendedTime")});
        QVERIFY(child.waitForFinished(TestBudget::ms()));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    } else {
        QVERIFY2(clockMs(CLOCK_BOOTTIME) - clockMs(CLOCK_MONOTONIC) >= (SuspendedSeconds - 1) * 1000LL,
                 "the time namespace's boot clock is not ahead");
    }

    ClientTable realTime;
    const qint64 before = clockMs(CLOCK_BOOTTIME);
    const qint64 now = realTime.now();
    const qint64 after = clockMs(CLOCK_BOOTTIME);
    QVERIFY2(before <= now && now <= after,
             qPrintable(QStringLiteral("%1 not in [%2, %3]").arg(now).arg(before).arg(after)));

    realTime.refreshOrAdd(QStringLiteral("10.0.0.1"));
    QTest::qSleep(20);
    const QList<Visit> visits = walkAll(realTime);
    QVERIFY2(visits.first().elapsedMs >= 19 && visits.first().elapsedMs < 5000,
             qPrintable(QString::number(visits.first().elapsedMs)));
}

Q_DECLARE_METATYPE(ClientTable::Join)

void TestClientTable::newcomerAtTheLimit_data()
{
    // A table of `limit` places holding `live` clients that sent just now
    // and `silent` clients (10.0.1.x) that fell silent 20001 ms or more ago,
    // the first of them longest; then a newcomer sends.
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("live");
    QTest::addColumn<int>("silent");
    QTest::addColumn<ClientTable::Join>("join");
    QTest::addColumn<QString>("dropped");
    QTest::addColumn<int>("sizeAfter");
    using J = ClientTable::Join;
    QTest::newRow("room") << 4 << 2 << 0 << J::Added << QString() << 3;
    QTest::newRow("room for the last") << 4 << 3 << 0 << J::Added << QString() << 4;
    QTest::newRow("full of live clients") << 4 << 4 << 0 << J::Refused << QString() << 4;
    QTest::newRow("default limit, full") << 0 << 32 << 0 << J::Refused << QString() << 32;
    QTest::newRow("default limit, room") << 0 << 31 << 0 << J::Added << QString() << 32;
    QTest::newRow("full, one silent") << 4 << 3 << 1 << J::Added << "10.0.1.0" << 4;
    QTest::newRow("full, the longest silent goes") << 4 << 1 << 3 << J::Added << "10.0.1.0" << 4;
    QTest::newRow("room and silent clients: nobody goes") << 4 << 1 << 2 << J::Added << QString() << 4;
    QTest::newRow("limit 1, live") << 1 << 1 << 0 << J::Refused << QString() << 1;
}

void TestClientTable::newcomerAtTheLimit()
{
    QFETCH(int, limit);
    QFETCH(int, live);
    QFETCH(int, silent);
    QFETCH(ClientTable::Join, join);
    QFETCH(QString, dropped);
    QFETCH(int, sizeAfter);

    table.setLimit(limit);
    for (int i = 0; i < silent; ++i) {
        QCOMPARE(table.join(QStringLiteral("10.0.1.%1").arg(i)), ClientTable::Join::Added);
        nowMs += 1;
    }
    nowMs += ClientTable::StaleFromMs;
    QStringList liveClients;
    for (int i = 0; i < live; ++i) {
        liveClients.append(QStringLiteral("10.0.0.%1").arg(i));
        QCOMPARE(table.join(liveClients.last()), ClientTable::Join::Added);
    }

    QString droppedNow = QStringLiteral("untouched");
    QCOMPARE(table.join(QStringLiteral("192.168.7.7"), &droppedNow), join);
    QCOMPARE(droppedNow, dropped.isEmpty() ? QStringLiteral("untouched") : dropped);
    QCOMPARE(table.size(), sizeAfter);
    QCOMPARE(table.contains(QStringLiteral("192.168.7.7")), join == ClientTable::Join::Added);
    // Live clients are never displaced, and refresh as ever in a full table.
    for (const QString &client : liveClients) {
        QVERIFY(table.contains(client));
        QCOMPARE(table.join(client), ClientTable::Join::Refreshed);
    }
}

void TestClientTable::limitSetting_data()
{
    QTest::addColumn<int>("set");
    QTest::addColumn<int>("limit");
    QTest::newRow("default") << -2 << ClientTable::DefaultLimit;
    QTest::newRow("0 is no limit of use: default") << 0 << ClientTable::DefaultLimit;
    QTest::newRow("-1") << -1 << ClientTable::DefaultLimit;
    QTest::newRow("1") << 1 << 1;
    QTest::newRow("the most") << ClientTable::MaxLimit << ClientTable::MaxLimit;
    QTest::newRow("5000: the most") << 5000 << ClientTable::MaxLimit;
}

void TestClientTable::limitSetting()
{
    QFETCH(int, set);
    QFETCH(int, limit);
    if (set != -2)
        table.setLimit(set);
    QCOMPARE(table.limit(), limit);
    for (int i = 0; i < limit; ++i)
        QVERIFY(table.refreshOrAdd(QStringLiteral("10.1.%1.%2").arg(i / 256).arg(i % 256)));
    QVERIFY(table.isFull());
    QCOMPARE(table.join(QStringLiteral("10.2.0.0")), ClientTable::Join::Refused);
    QCOMPARE(table.size(), limit);
}

void TestClientTable::loweredLimitRemovesNobody()
{
    for (int i = 0; i < 6; ++i)
        table.refreshOrAdd(QStringLiteral("10.0.0.%1").arg(i));
    table.setLimit(4);
    QCOMPARE(table.size(), 6);
    // Even a silent client makes no room while the table is over its limit.
    nowMs += ClientTable::StaleFromMs;
    QCOMPARE(table.join(QStringLiteral("10.0.0.9")), ClientTable::Join::Refused);
    for (int i = 0; i < 3; ++i)
        table.remove(QStringLiteral("10.0.0.%1").arg(i));
    QCOMPARE(table.join(QStringLiteral("10.0.0.9")), ClientTable::Join::Added);
    QCOMPARE(table.size(), 4);
}

void TestClientTable::linkLocalScopeIsResolvedOnJoin()
{
    // A link-local client's scope comes as its interface's name; the table
    // hands it to the fan-out as the number, so no send asks the kernel.
    ClientTable table;
    const QString key = QStringLiteral("fe80::1%lo");
    QCOMPARE(table.join(key), ClientTable::Join::Added);
    QCOMPARE(table.join(QStringLiteral("fe80::2%7")), ClientTable::Join::Added);
    QCOMPARE(table.join(QStringLiteral("2001:db8::5")), ClientTable::Join::Added);
    QStringList scopes;
    table.walk([&](const QString &, const QHostAddress &host, qint64, const ReplyPath &) {
        scopes.append(host.scopeId());
    });
    QCOMPARE(scopes, QStringList({QString(), QString::number(if_nametoindex("lo")), QStringLiteral("7")}));
    QVERIFY(table.contains(key)); // the key stays the text the sender had
}

void TestClientTable::replyPathFollowsTheLastDatagram()
{
    // Each datagram says where the client's reports leave from; a
    // link-local client is reached on the interface its datagrams arrive on
    // now (an interface made anew under its name has a new number).
    const QString key = QStringLiteral("fe80::2%lo");
    const QHostAddress first(QStringLiteral("fe80::1")), second(QStringLiteral("2001:db8::9"));
    QCOMPARE(table.join(key, nullptr, ReplyPath{first, 7}), ClientTable::Join::Added);
    QCOMPARE(table.join(QStringLiteral("2001:db8::5"), nullptr, ReplyPath{second, 3}), ClientTable::Join::Added);
    const auto seen = [this] {
        QStringList lines;
        table.walk([&](const QString &address, const QHostAddress &host, qint64, const ReplyPath &path) {
            lines << QStringLiteral("%1 %2 from %3").arg(address, host.scopeId(), path.local.toString());
        });
        return lines;
    };
    QCOMPARE(seen(), QStringList({"2001:db8::5  from 2001:db8::9", "fe80::2%lo 7 from fe80::1"}));
    QCOMPARE(table.join(key, nullptr, ReplyPath{second, 9}), ClientTable::Join::Refreshed);
    QCOMPARE(seen(), QStringList({"2001:db8::5  from 2001:db8::9", "fe80::2%lo 9 from 2001:db8::9"}));
}

void TestClientTable::fullTableFindsEachStaleClientInTime()
{
    // A full table refuses newcomers without a look at every client until
    // the oldest could have gone silent; each client is still found stale
    // the moment it is, also one that spoke again in between.
    table.setLimit(2);
    const QString a = QStringLiteral("10.0.0.1"), b = QStringLiteral("10.0.0.2"), c = QStringLiteral("10.0.0.3");
    nowMs = 0;
    QCOMPARE(table.join(a), ClientTable::Join::Added);
    nowMs = 5000;
    QCOMPARE(table.join(b), ClientTable::Join::Added);
    for (qint64 at : {10000, 15000}) {
        nowMs = at;
        QCOMPARE(table.join(c), ClientTable::Join::Refused);
    }
    QCOMPARE(table.join(a), ClientTable::Join::Refreshed); // a speaks again at 15000
    nowMs = ClientTable::StaleFromMs;                       // a would have been stale now
    QCOMPARE(table.join(c), ClientTable::Join::Refused);
    nowMs = 5000 + ClientTable::StaleFromMs - 1;
    QCOMPARE(table.join(c), ClientTable::Join::Refused);
    nowMs = 5000 + ClientTable::StaleFromMs; // b is
    QString dropped;
    QCOMPARE(table.join(c, &dropped), ClientTable::Join::Added);
    QCOMPARE(dropped, b);
}

QTEST_GUILESS_MAIN(TestClientTable)
#include "tst_clienttable.moc"

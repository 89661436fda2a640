// What is said about refused senders: debug lines at most once a second
// with their counts, and one warning per episode of a full client table.

#include "bridge/fulltableepisode.h"
#include "bridge/refusalreport.h"
#include "bridge/refusallog.h"
#include "allocations.h"
#include "testsupport.h"
#include "budget.h"

#include <QtTest>

class TestRefusalReport : public QObject
{
    Q_OBJECT

private slots:
    void refusalLogOncePerSecond();
    void fullTableWarnsOncePerEpisode();
    void fullTableWarnsAgainAfterAnIdleNight();
    void linesCarryCountsAndHeldBackOnesFollow();
    void noLinesWhenDebugOutputIsOff();
};

void TestRefusalReport::refusalLogOncePerSecond()
{
    qint64 now = 5000;
    RefusalLog log;
    log.setClock([&now] { return now; });

    // The first refusal is told at once.
    QVERIFY(log.count());
    QCOMPARE(log.take(), qint64(1));
    // The next ones within the second wait, and are told together.
    const qint64 steps[] = {1, 400, 998};
    for (qint64 at : steps) {
        now = 5000 + at;
        QVERIFY(!log.count());
        QCOMPARE(log.msUntilDue(), 1000 - at);
    }
    QCOMPARE(log.pending(), qint64(3));
    now = 6000;
    QVERIFY(log.due());
    QVERIFY(log.count());
    QCOMPARE(log.take(), qint64(4));
    QVERIFY(!log.due());
    // Quiet for a long time: the next one is told at once again.
    now = 60000;
    QVERIFY(log.count());
    QCOMPARE(log.take(), qint64(1));
}

namespace {
// A table of two on a clock driven by hand, as the bridge drives it: joins
// for datagrams, removals for the fan-out's walk.
struct Table {
    qint64 now = 1'000'000;
    ClientTable clients;
    Table()
    {
        clients.setClock([this] { return now; });
        clients.setLimit(2);
    }
    // Time goes by in steps of a second, the clients in `keep` sending at each.
    void passes(qint64 ms, const QStringList &keep = {})
    {
        while (ms > 0) {
            const qint64 step = qMin<qint64>(ms, 1000);
            now += step;
            ms -= step;
            for (const QString &address : keep)
                clients.join(address);
        }
    }
    bool added(const QString &address) { return clients.join(address) == ClientTable::Join::Added; }
    // A newcomer refused: true when the user is warned of it.
    bool warnsOf(const QString &address)
    {
        if (clients.join(address) != ClientTable::Join::Refused)
            qFatal("%s was not refused", qPrintable(address));
        return FullTableEpisode::startedBy(clients);
    }
};
constexpr qint64 Minute = FullTableEpisode::RoomEndsEpisodeMs;
constexpr qint64 Silent = ClientTable::StaleFromMs; // from the last datagram to stale
} // namespace

void TestRefusalReport::fullTableWarnsOncePerEpisode()
{
    Table t;
    QVERIFY(t.added("a") && t.added("b"));
    QVERIFY(t.warnsOf("c"));
    for (int i = 0; i < 50; ++i) {
        t.passes(100, {"a", "b"});
        QVERIFY(!t.warnsOf("c"));
    }
    // At the limit clients come and go: a silent one dropped by the walk,
    // or replaced where it stands, and a newcomer in its place soon after.
    t.passes(Silent, {"b"});
    QVERIFY(t.clients.remove("a"));
    t.passes(5000, {"b"});
    QVERIFY(t.added("c"));
    QVERIFY(!t.warnsOf("d"));
    t.passes(Silent + 30000, {"c"});
    QVERIFY(t.added("d")); // in the place of b, stale for 30 s
    QVERIFY(!t.warnsOf("e"));

    // Room for a minute but 1 ms, then for a minute, without a datagram
    // while it lasts: it begins when a client goes stale, not when the next
    // datagram comes.
    t.passes(Silent + Minute - 1, {"d"});
    QVERIFY(t.added("e"));
    QVERIFY(!t.warnsOf("f"));
    t.passes(Silent + Minute, {"e"});
    QVERIFY(t.added("f"));
    QVERIFY(t.warnsOf("g"));

    // Room for 30 s and for 40 s, with the silent clients back between:
    // two stretches, no minute.
    t.passes(Silent + 30000);
    t.clients.join("e");
    t.clients.join("f");
    t.passes(Silent + 40000);
    QVERIFY(t.added("h") && t.added("i"));
    QVERIFY(!t.warnsOf("j"));
}

void TestRefusalReport::fullTableWarnsAgainAfterAnIdleNight()
{
    // Full and warned in the evening; everyone leaves; no datagram all
    // night; in the morning the table fills again and a newcomer is
    // refused: that is a new episode. With the device sending, the
    // fan-out's walk drops the silent clients; without it they stay in
    // the table until newcomers take their places.
    for (const bool walked : {true, false}) {
        Table t;
        QVERIFY(t.added("a") && t.added("b"));
        QVERIFY(t.warnsOf("c"));
        t.now += Silent;
        if (walked) {
            QVERIFY(t.clients.remove("a"));
            QVERIFY(t.clients.remove("b"));
        }
        t.now += 10 * 3600 * 1000;
        QVERIFY(t.added("d"));
        QVERIFY(t.added("e"));
        QVERIFY2(t.warnsOf("f"), walked ? "walked" : "not walked");
        QVERIFY(!t.warnsOf("g"));
    }
}

void TestRefusalReport::linesCarryCountsAndHeldBackOnesFollow()
{
    DebugLog log;
    RefusalReport report;
    for (int i = 1; i <= 5; ++i)
        report.refusedOutside(QStringLiteral("198.51.100.%1").arg(i));
    report.refusedFull(QStringLiteral("10.0.0.1"), 4);
    report.refusedFull(QStringLiteral("10.0.0.2"), 4);
    const QString outsideFirst =
        QStringLiteral("Client datagrams ignored from outside the local network: 1 the last from \"198.51.100.1\"");
    const QString fullFirst = QStringLiteral(
        "Client table full at 4 clients, newcomers refused: 1 the last \"10.0.0.1\"");
    QCOMPARE(log.lines(), QStringList({outsideFirst, fullFirst}));

    // The held-back refusals are told when their second is over.
    QTRY_COMPARE_WITH_TIMEOUT(log.lines().size(), 4, TestBudget::ms());
    QVERIFY(log.lines().contains(
        QStringLiteral("Client datagrams ignored from outside the local network: 4 the last from \"198.51.100.5\"")));
    QVERIFY(log.lines().contains(QStringLiteral(
        "Client table full at 4 clients, newcomers refused: 1 the last \"10.0.0.2\"")));
    // And nothing more when nothing more is refused.
    QTest::qWait(1200);
    QCOMPARE(log.lines().size(), 4);
}

void TestRefusalReport::noLinesWhenDebugOutputIsOff()
{
    if (!AllocationCount::available())
        QSKIP("operator new is not the counting one here (valgrind's own takes its place)");
    const QString outside = QStringLiteral("198.51.100.1");
    const QString newcomer = QStringLiteral("10.0.0.1");
    DebugLog log;
    {
        // With debug output on, telling the first refusal of each kind
        // formats a line, and formatting shows in the count.
        RefusalReport report;
        AllocationCount formatting;
        report.refusedOutside(outside);
        report.refusedFull(newcomer, 4);
        QCOMPARE(log.lines().size(), 2);
        QVERIFY(formatting.count() >= 2);
    }
    log.clear();
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    {
        // Off, the same refusals make no line at all, not even one that
        // Qt would drop unseen.
        RefusalReport report;
        AllocationCount formatting;
        report.refusedOutside(outside);
        report.refusedFull(newcomer, 4);
        QCOMPARE(formatting.count(), 0);
    }
    QCOMPARE(log.lines(), QStringList());
}

QTEST_GUILESS_MAIN(TestRefusalReport)
#include "tst_refusalreport.moc"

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

void TestRefusalReport::fullTableWarnsOncePerEpisode()
{
    FullTableEpisode episode;
    qint64 now = 1000;
    QVERIFY(episode.refused(now));
    for (int i = 2; i < 100; ++i)
        QVERIFY(!episode.refused(now += 10));
    // Room for a moment now and then, as clients come and go at the limit:
    // the same episode, however long it goes on.
    for (int i = 0; i < 100; ++i) {
        episode.seen(true, now += 1000);
        episode.seen(false, now += 1000);
        QVERIFY(!episode.refused(now += 1000));
    }
    // Room for a minute, told by the datagrams that reach the table then:
    // the next refusal is a new episode.
    episode.seen(true, now += 1000);
    episode.seen(true, now += FullTableEpisode::RoomEndsEpisodeMs);
    QVERIFY(episode.refused(now += 10));
    QVERIFY(!episode.refused(now += 10));
    // Room since a minute and full since: the room lasted, a new episode.
    episode.seen(true, now += 1000);
    episode.seen(false, now += FullTableEpisode::RoomEndsEpisodeMs);
    QVERIFY(episode.refused(now += 10));
    // Room seen once, and a minute later a refusal: the table was full
    // again after it before anyone looked, which is no minute of room.
    episode.seen(true, now += 1000);
    episode.seen(false, now += 1000);
    QVERIFY(!episode.refused(now += FullTableEpisode::RoomEndsEpisodeMs));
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

// What the tray's tooltip and the client field's list say: the bridge's
// state, the clients as people write their addresses, the senders refused
// lately; and that the list and the tooltip follow the table on its clock.

#include "bridge/clienttable.h"
#include "status/refusalhistory.h"
#include "status/statusdisplay.h"
#include "status/statustext.h"

#include <QLineEdit>
#include <QtTest>

#include <net/if.h>

using Bridge = StatusText::Bridge;
using Reason = RefusalHistory::Reason;

// Checks the status texts at three levels: the pure functions of StatusText through data tables,
// StatusDisplay wired to a ClientTable and a line edit, and RefusalHistory alone. Time is a plain
// number set by each test, so every age and limit is exact and nothing waits. Qt Test runs the
// private slots as tests and calls each slot ending in _data first, to supply the rows for the
// slot it is named after.
class TestStatusText : public QObject
{
    Q_OBJECT

private slots:
    void trayText_data();
    void trayText();
    void addresses_data();
    void addresses();
    void listFollowsTheTable();
    void refusalsKeptAndForgotten();
};

void TestStatusText::trayText_data()
{
    // The state travels as an int, which Qt's meta-type system knows without registering the enum;
    // trayText() casts it back. Each streamed value must have its column's exact type, hence
    // qint64(-1) rather than -1.
    QTest::addColumn<int>("bridge");
    QTest::addColumn<QString>("listen");
    QTest::addColumn<int>("clients");
    QTest::addColumn<qint64>("refusedAgoMs"); // -1: none
    QTest::addColumn<QString>("text");

    QTest::newRow("not started") << int(Bridge::NotStarted) << "" << 0 << qint64(-1) << "";
    QTest::newRow("stopped") << int(Bridge::Stopped) << "" << 0 << qint64(-1) << "Stopped";
    QTest::newRow("running, none") << int(Bridge::Running) << "" << 0 << qint64(-1) << "Running, no clients";
    QTest::newRow("running, one") << int(Bridge::Running) << "" << 1 << qint64(-1) << "Running, 1 client";
    QTest::newRow("running, two") << int(Bridge::Running) << "" << 2 << qint64(-1) << "Running, 2 clients";
    QTest::newRow("no device") << int(Bridge::NoDevice) << "" << 0 << qint64(-1) << "Not running: no device";
    QTest::newRow("closed device") << int(Bridge::DeviceClosed) << "" << 0 << qint64(-1)
                                   << "Not running: the device cannot be opened";
    // The spaces around the port are part of the input: the text must show it trimmed, and an
    // empty field as "(empty)".
    QTest::newRow("port taken") << int(Bridge::ListenUnusable) << " 18153 " << 0 << qint64(-1)
                                << "Not running: the LISTEN port 18153 cannot be used";
    QTest::newRow("port empty") << int(Bridge::ListenUnusable) << "" << 0 << qint64(-1)
                                << "Not running: the LISTEN port (empty) cannot be used";
    QTest::newRow("a refusal just now") << int(Bridge::Running) << "" << 1 << qint64(0)
                                        << "Running, 1 client\nRefused: 10.9.8.7, outside the local network";
    // With the next row this pins the limit: a refusal 59999 ms old still adds its line, one of
    // 60000 ms no longer does.
    QTest::newRow("a refusal 59 s ago") << int(Bridge::Running) << "" << 1 << qint64(59999)
                                        << "Running, 1 client\nRefused: 10.9.8.7, outside the local network";
    QTest::newRow("a refusal a minute ago") << int(Bridge::Running) << "" << 1 << qint64(60000)
                                            << "Running, 1 client";
}

void TestStatusText::trayText()
{
    QFETCH(int, bridge);
    QFETCH(QString, listen);
    QFETCH(int, clients);
    QFETCH(qint64, refusedAgoMs);
    QFETCH(QString, text);
    QVector<RefusalHistory::Sender> refused;
    const qint64 now = 1'000'000;
    // A negative age leaves the list empty. Otherwise there is one sender with interface 0 and a
    // count of 3, neither of which appears in the expected text.
    if (refusedAgoMs >= 0)
        refused.append({QStringLiteral("::ffff:10.9.8.7"), 0, Reason::Outside, 3, now - refusedAgoMs});
    QCOMPARE(StatusText::trayText({Bridge(bridge), listen}, clients, refused, now), text);
}

void TestStatusText::addresses_data()
{
    QTest::addColumn<QString>("key"); // as the client table keys it
    QTest::addColumn<QString>("shown");
    // The index of lo is looked up because the system assigns it; with index 1 the key is
    // fe80::2%1 and must be shown as fe80::2%lo.
    const QString lo = QStringLiteral("%") + QString::number(if_nametoindex("lo"));
    QTest::newRow("IPv4-mapped") << "::ffff:192.168.1.30" << "192.168.1.30";
    QTest::newRow("IPv4") << "192.168.1.30" << "192.168.1.30";
    QTest::newRow("IPv6") << "2001:db8::5" << "2001:db8::5";
    QTest::newRow("link-local, its interface by name") << "fe80::2" + lo << "fe80::2%lo";
    // Index 9999 is taken to belong to no interface, so there is no name to find and the number
    // itself is shown.
    QTest::newRow("link-local, an interface gone") << "fe80::2%9999" << "fe80::2%interface 9999";
}

void TestStatusText::addresses()
{
    QFETCH(QString, key);
    QFETCH(QString, shown);
    QCOMPARE(StatusText::address(QHostAddress(key)), shown);
}

void TestStatusText::listFollowsTheTable()
{
    // The field's tooltip and description: each live client with its
    // interface, age, silence and payloads; a silent one leaves at its
    // 20 s; a stopped bridge has none.
    qint64 now = 100'000;
    ClientTable table;
    // The lambda holds now by reference, so each later change to now moves the table's clock at
    // once. That is why now is declared before the table and outlives it.
    table.setClock([&] { return now; });
    QLineEdit field;
    StatusDisplay display(table, &field);
    display.setState(Bridge::Running);
    field.show();
    const int lo = int(if_nametoindex("lo"));
    table.join(QStringLiteral("::ffff:192.168.1.30"), nullptr, ReplyPath{QHostAddress(), lo});
    // The second client joins at 115000 and the list is read at 119000, which gives the ages of 4
    // s and 19 s expected below.
    now += 15'000;
    table.join(QStringLiteral("2001:db8::5"), nullptr, ReplyPath{QHostAddress(), lo});
    table.countPayload(QStringLiteral("2001:db8::5"));
    table.countPayload(QStringLiteral("10.0.0.1")); // no such client: nothing
    now += 4'000;
    display.refused(QStringLiteral("::ffff:10.9.8.7"), lo, Reason::Outside);
    display.refresh();
    // In the table's order, by address text.
    const QString both = QStringLiteral("2001:db8::5 on lo: connected 4 s, last heard 4 s ago, 1 datagram to the device\n"
                                        "192.168.1.30 on lo: connected 19 s, last heard 19 s ago, 0 datagrams to "
                                        "the device\n"
                                        "Refused lately:\n"
                                        "10.9.8.7 on lo: outside the local network, 1 time, last 0 s ago");
    QCOMPARE(field.toolTip(), both);
    QCOMPARE(field.accessibleDescription(), both);
    QCOMPARE(display.trayText(), QStringLiteral("Running, 2 clients\nRefused: 10.9.8.7, outside the local network"));

    // The first one's 20 s end: it leaves, whether or not the fan-out
    // has removed it yet.
    now = 100'000 + ClientTable::StaleFromMs - 1;
    display.refresh();
    QVERIFY(field.toolTip().contains(QLatin1String("192.168.1.30 on lo")));
    now += 1;
    display.refresh();
    QVERIFY2(!field.toolTip().contains(QLatin1String("192.168.1.30")), qPrintable(field.toolTip()));
    QVERIFY(field.toolTip().startsWith(QLatin1String("2001:db8::5 on lo")));

    // No refresh() follows, so setState() itself must update the field. The second client and the
    // refusal are both still recent here, yet neither may show once the bridge is stopped.
    display.setState(Bridge::Stopped);
    QCOMPARE(field.toolTip(), QStringLiteral("No clients"));
    QCOMPARE(display.trayText(), QStringLiteral("Stopped"));
}

void TestStatusText::refusalsKeptAndForgotten()
{
    // The newest eight, each for ten minutes; counted per sender and
    // reason; a flood of new senders keeps only the newest.
    RefusalHistory history;
    qint64 now = 0;
    for (int i = 0; i < 10000; ++i)
        history.refused(QStringLiteral("10.0.%1.%2").arg(i / 256).arg(i % 256), 1, Reason::Outside, ++now);
    history.refused(QStringLiteral("10.0.39.15"), 1, Reason::Outside, ++now);       // the newest, again
    history.refused(QStringLiteral("10.0.39.15"), 1, Reason::TableFull, ++now);     // another reason
    QVector<RefusalHistory::Sender> kept = history.lately(now);
    QCOMPARE(kept.size(), RefusalHistory::Kept);
    QCOMPARE(kept.at(0).address, QStringLiteral("10.0.39.15"));
    QCOMPARE(kept.at(0).reason, Reason::TableFull);
    // The same address holds two entries, one per reason; its Outside entry counts the call from
    // the loop and the repeat, hence 2.
    QCOMPARE(kept.at(1).address, QStringLiteral("10.0.39.15"));
    QCOMPARE(kept.at(1).count, qint64(2));
    QCOMPARE(kept.at(2).address, QStringLiteral("10.0.39.14"));
    for (int i = 1; i < kept.size(); ++i)
        QVERIFY(kept.at(i - 1).lastMs >= kept.at(i).lastMs);
    const qint64 last = now;
    // Only the TableFull entry, refused at last, is still young enough here; the one a millisecond
    // older has just reached the limit. One millisecond later the history is empty.
    QCOMPARE(history.lately(last + RefusalHistory::KeptForMs - 1).first().address, QStringLiteral("10.0.39.15"));
    QVERIFY(history.lately(last + RefusalHistory::KeptForMs).isEmpty());
}

// QTEST_MAIN supplies main() and the application object that the QLineEdit needs. The moc include
// below is required because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(TestStatusText)
#include "tst_statustext.moc"

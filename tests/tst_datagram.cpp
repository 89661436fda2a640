/*
 * Checks how the bridge's 12-byte datagrams are built, sorted and turned back into device reports,
 * as pure byte-array functions with no device or socket. Ten report bytes go out behind the prefix
 * A0 A0; received bytes are sorted by that prefix and what follows it; a payload becomes an
 * 11-byte output report. Each table-driven test takes its rows from the slot of the same name
 * ending in _data, which Qt Test runs first, so column names and types must match the QFETCH
 * lines.
 */
#include "bridge/datagram.h"

#include <QtTest>

// Lets Kind travel in a QVariant, which the test table's column and QFETCH need. The macro
// specialises a template, so it stands outside any namespace.
Q_DECLARE_METATYPE(Datagram::Kind)

namespace {
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }
// The constructor copies the bytes, so the result stays valid after a temporary report is gone.
QByteArray bytes(const Datagram::OutputReport &report)
{
    return QByteArray(reinterpret_cast<const char *>(report.data()), int(report.size()));
}
} // namespace

class TestDatagram : public QObject
{
    Q_OBJECT

private slots:
    void fromReport();
    void fromReportReusesStorageAndLeavesQueuedCopies();
    void meteringMarker_data();
    void meteringMarker();
    void classify_data();
    void classify();
    void outputReport_data();
    void outputReport();
};

void TestDatagram::fromReport()
{
    const QByteArray report = hex("0102030405060708090a");
    QByteArray datagram;
    Datagram::fromReport(reinterpret_cast<const unsigned char *>(report.constData()), datagram);
    QCOMPARE(datagram, hex("a0a00102030405060708090a"));
}

void TestDatagram::fromReportReusesStorageAndLeavesQueuedCopies()
{
    const unsigned char first[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const unsigned char second[10] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    QByteArray datagram;
    Datagram::fromReport(first, datagram);
    // Compared as addresses: the old storage is never read through.
    const void *storage = datagram.constData();
    Datagram::fromReport(second, datagram); // not shared: rewritten in place
    QCOMPARE(static_cast<const void *>(datagram.constData()), storage);

    // The list's copy shares its buffer with datagram, so the next write has to detach first;
    // otherwise the queued entry would turn from 02s into 01s.
    QList<QByteArray> queue{datagram};
    Datagram::fromReport(first, datagram);
    QCOMPARE(queue.first(), hex("a0a002020202020202020202"));
    QCOMPARE(datagram, hex("a0a001010101010101010101"));
    QCOMPARE(datagram.size(), 12);
}

void TestDatagram::meteringMarker_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("meteringOnly");
    QTest::newRow("F0 at byte 3") << hex("a0a000f00000000000000000") << true;
    QTest::newRow("F0 at byte 2") << hex("a0a0f0000000000000000000") << false;
    // Byte 3, counted from 0 with the prefix included, is 00 here: F0 in every later byte still
    // doesn't make a metering datagram.
    QTest::newRow("F0 at bytes 4..11") << hex("a0a00000f0f0f0f0f0f0f0f0") << false;
    QTest::newRow("F1 at byte 3") << hex("a0a000f10000000000000000") << false;
    QTest::newRow("no marker") << hex("a0a00102030405060708090a") << false;
}

void TestDatagram::meteringMarker()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, meteringOnly);
    QCOMPARE(Datagram::isMeteringOnly(datagram), meteringOnly);
}

void TestDatagram::classify_data()
{
    using K = Datagram::Kind;
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<K>("kind");
    QTest::newRow("empty") << QByteArray() << K::NotClientDatagram;
    QTest::newRow("A0") << hex("a0") << K::NotClientDatagram;
    QTest::newRow("A0 A1") << hex("a0a1") << K::NotClientDatagram;
    QTest::newRow("A1 A0 ...") << hex("a1a00102030405060708090a") << K::NotClientDatagram;
    QTest::newRow("00 A0 'K' 'A'") << hex("00a04b41") << K::NotClientDatagram;
    QTest::newRow("A0 A0") << hex("a0a0") << K::Payload;
    // One byte short of the four-byte keep-alive, so it counts as payload.
    QTest::newRow("A0 A0 4B") << hex("a0a04b") << K::Payload;
    QTest::newRow("A0 A0 4B 41") << hex("a0a04b41") << K::KeepAlive;
    // The first four bytes decide; whatever trails them doesn't change the kind.
    QTest::newRow("keep-alive, long") << hex("a0a04b41ffffffffffffffffffffffff") << K::KeepAlive;
    QTest::newRow("A0 A0 41 4B") << hex("a0a0414b") << K::Payload;
    QTest::newRow("A0 A0 6B 61 (lower case)") << hex("a0a06b61") << K::Payload;
    QTest::newRow("12 bytes") << hex("a0a00102030405060708090a") << K::Payload;
}

void TestDatagram::classify()
{
    QFETCH(QByteArray, received);
    QFETCH(Datagram::Kind, kind);
    QCOMPARE(Datagram::classify(received), kind);
}

void TestDatagram::outputReport_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QByteArray>("report");
    QTest::newRow("12 bytes") << hex("a0a00102030405060708090a") << hex("000102030405060708090a");
    // Byte 0 of the report stays 00, the data after the prefix starts at byte 1, and the rest is
    // zero-filled: 11 22 33 leaves seven zeros.
    QTest::newRow("5 bytes") << hex("a0a0112233") << hex("0011223300000000000000");
    QTest::newRow("2 bytes") << hex("a0a0") << hex("0000000000000000000000");
    QTest::newRow("3 bytes") << hex("a0a04b") << hex("004b000000000000000000");
    // Two prefix bytes and ten data bytes are used; the eight FF bytes beyond them must not reach
    // the report.
    QTest::newRow("20 bytes, tail never used")
        << hex("a0a00102030405060708090affffffffffffffff") << hex("000102030405060708090a");
    QTest::newRow("11 bytes") << hex("a0a0010203040506070809") << hex("0001020304050607080900");
}

void TestDatagram::outputReport()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QByteArray, report);
    QCOMPARE(bytes(Datagram::outputReport(datagram)), report);
}

QTEST_APPLESS_MAIN(TestDatagram)
#include "tst_datagram.moc"

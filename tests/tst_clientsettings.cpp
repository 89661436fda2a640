// The client limit and accept-any keys as a user writes them into the
// settings file: which spellings count, and the one warning line for each
// value that does not.

#include "settings/clientsettings.h"
#include "testsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Runs ClientSettings::read against real INI files, one per data row. A row gives raw lines for
// the [General] group, then the limit, the flag and the warnings expected from them. read() writes
// the lines to a temporary file, opens it with QSettings and compares the results, so Qt's own
// parsing is part of what is tested. The helpers build the expected warnings, and the comparison
// is exact: a reworded message or a changed range or default must be changed here too.
QString badLimit(const QString &shown)
{
    return QStringLiteral("Settings: \"client_limit\" is %1, which is not a whole number from 1 to 1024; "
                          "using 32")
        .arg(shown);
}

QString badFlag(const QString &shown)
{
    return QStringLiteral("Settings: \"accept_any_sender\" is %1, which is not true or false "
                          "(yes/no, on/off, 1/0); using false")
        .arg(shown);
}

// Adds the quotes a textual value has in the warning. Nothing is escaped here, so a row with a
// control character must pass the escaped form it expects to see.
QString quoted(const char *text)
{
    return QLatin1Char('"') + QLatin1String(text) + QLatin1Char('"');
}
} // namespace

class TestClientSettings : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
};

void TestClientSettings::read_data()
{
    QTest::addColumn<QByteArray>("lines"); // of [General], as written in the file
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("acceptAny");
    QTest::addColumn<QStringList>("warnings");

    // Missing keys give the defaults without a warning; a key that is present but empty does warn,
    // see "limit empty".
    QTest::newRow("absent") << QByteArray() << 32 << false << QStringList();

    QTest::newRow("limit 64") << QByteArray("client_limit=64") << 64 << false << QStringList();
    QTest::newRow("limit 1") << QByteArray("client_limit=1") << 1 << false << QStringList();
    QTest::newRow("limit at its most") << QByteArray("client_limit=1024") << 1024 << false << QStringList();
    // An out-of-range limit falls back to 32 and is not cut to the nearest bound: 1025 gives 32,
    // not 1024.
    QTest::newRow("limit above its most") << QByteArray("client_limit=1025") << 32 << false
                                          << QStringList{badLimit(quoted("1025"))};
    // This still fits an int, so the range check has to reject it; 2147483648 below is the first
    // value that does not fit.
    QTest::newRow("limit INT_MAX") << QByteArray("client_limit=2147483647") << 32 << false
                                   << QStringList{badLimit(quoted("2147483647"))};
    QTest::newRow("limit with blanks") << QByteArray("client_limit =  64  ") << 64 << false << QStringList();
    // Quotes keep the blank and the tab as part of the value, where the INI parser drops unquoted
    // ones, so this row needs the reader itself to trim.
    QTest::newRow("limit with blanks in quotes") << QByteArray("client_limit=\" 64\t\"") << 64 << false
                                                 << QStringList();
    QTest::newRow("limit with leading zeros") << QByteArray("client_limit=007") << 7 << false << QStringList();
    // A '#' after a value starts no comment in Qt's INI format, so the whole text arrives, and its
    // leading 64 must not be taken for the limit.
    QTest::newRow("limit with a # comment") << QByteArray("client_limit=64 # serve up to 64") << 32 << false
                                            << QStringList{badLimit(quoted("64 # serve up to 64"))};
    QTest::newRow("limit with a # right after it") << QByteArray("client_limit=4#four") << 32 << false
                                                   << QStringList{badLimit(quoted("4#four"))};
    // Qt's INI format ends the value at a ';' itself: what follows never
    // reaches the program.
    QTest::newRow("limit with a ; comment") << QByteArray("client_limit=64 ; serve up to 64") << 64 << false
                                            << QStringList();
    // An unquoted comma makes QSettings return a string list, not a string. The warning shows the
    // items joined with a comma and a blank.
    QTest::newRow("limit list") << QByteArray("client_limit=4, 5") << 32 << false
                                << QStringList{badLimit(quoted("4, 5"))};
    // The list here is "64" and an empty item, hence the blank after the comma in the expected
    // text, which the file does not have.
    QTest::newRow("limit with a trailing comma") << QByteArray("client_limit=64,") << 32 << false
                                                 << QStringList{badLimit(quoted("64, "))};
    QTest::newRow("limit with a comma in a # comment") << QByteArray("client_limit=64 # up to 64, not 32") << 32
                                                       << false
                                                       << QStringList{badLimit(quoted("64 # up to 64, not 32"))};
    QTest::newRow("limit empty") << QByteArray("client_limit=") << 32 << false << QStringList{badLimit(quoted(""))};
    QTest::newRow("limit blanks in quotes") << QByteArray("client_limit=\"   \"") << 32 << false
                                            << QStringList{badLimit(quoted("   "))};
    QTest::newRow("limit 0") << QByteArray("client_limit=0") << 32 << false << QStringList{badLimit(quoted("0"))};
    QTest::newRow("limit negative") << QByteArray("client_limit=-4") << 32 << false
                                    << QStringList{badLimit(quoted("-4"))};
    // QString::toInt would take the plus sign, so conversion alone is not enough to reject this
    // row.
    QTest::newRow("limit with a plus sign") << QByteArray("client_limit=+64") << 32 << false
                                            << QStringList{badLimit(quoted("+64"))};
    QTest::newRow("limit beyond the int range") << QByteArray("client_limit=2147483648") << 32 << false
                                                << QStringList{badLimit(quoted("2147483648"))};
    QTest::newRow("limit beyond 64 bits") << QByteArray("client_limit=99999999999999999999") << 32 << false
                                          << QStringList{badLimit(quoted("99999999999999999999"))};
    QTest::newRow("limit with a fraction") << QByteArray("client_limit=64.0") << 32 << false
                                           << QStringList{badLimit(quoted("64.0"))};
    QTest::newRow("limit in hex") << QByteArray("client_limit=0x40") << 32 << false
                                  << QStringList{badLimit(quoted("0x40"))};
    QTest::newRow("limit in words") << QByteArray("client_limit=lots") << 32 << false
                                    << QStringList{badLimit(quoted("lots"))};
    // The file holds a backslash and an n, which the INI parser turns into a real newline. The
    // warning shows it as \x0a and so stays on one line.
    QTest::newRow("limit with a newline in quotes") << QByteArray("client_limit=\"6\\n4\"") << 32 << false
                                                    << QStringList{badLimit(quoted("6\\x0a4"))};
    QTest::newRow("limit of 100 digits: shown cut")
        << QByteArray("client_limit=") + QByteArray(100, '7') << 32 << false
        << QStringList{badLimit(QLatin1Char('"') + QString(80, QLatin1Char('7')) + QStringLiteral("...\""))};
    // QSettings decodes @Rect(...) into a QRect, which is not text to quote; the warning names the
    // type instead.
    QTest::newRow("limit of another type") << QByteArray("client_limit=@Rect(1 2 3 4)") << 32 << false
                                           << QStringList{badLimit(QStringLiteral("a value of type QRect"))};

    for (const char *word : {"true", "TRUE", "Yes", "on", "1"})
        QTest::addRow("flag %s", word) << QByteArray("accept_any_sender=") + word << 32 << true << QStringList();
    for (const char *word : {"false", "False", "no", "NO", "Off", "0"})
        QTest::addRow("flag %s", word) << QByteArray("accept_any_sender=") + word << 32 << false << QStringList();
    QTest::newRow("flag with blanks in quotes") << QByteArray("accept_any_sender=\"  On \"") << 32 << true
                                                << QStringList();
    // The fallback equals what the user asked for here, so the warning is the sole sign that the
    // line was not understood.
    QTest::newRow("flag no with a # comment")
        << QByteArray("accept_any_sender=no # keep strangers out") << 32 << false
        << QStringList{badFlag(quoted("no # keep strangers out"))};
    QTest::newRow("flag false with a # comment")
        << QByteArray("accept_any_sender=false  # keep strangers out") << 32 << false
        << QStringList{badFlag(quoted("false  # keep strangers out"))};
    // The value starts with true, yet the flag stays false: text that is not understood does not
    // switch it on.
    QTest::newRow("flag true with a # comment") << QByteArray("accept_any_sender=true # behind a firewall") << 32
                                                << false << QStringList{badFlag(quoted("true # behind a firewall"))};
    QTest::newRow("flag with a ; comment") << QByteArray("accept_any_sender=yes ; behind a firewall") << 32 << true
                                           << QStringList();
    QTest::newRow("flag list") << QByteArray("accept_any_sender=yes, please") << 32 << false
                               << QStringList{badFlag(quoted("yes, please"))};
    QTest::newRow("flag empty") << QByteArray("accept_any_sender=") << 32 << false
                                << QStringList{badFlag(quoted(""))};
    // Near misses: "nope" begins with no and "true!" with true, so a prefix match would fail these
    // rows, as would taking a nonzero number for true.
    for (const char *word : {"2", "-1", "y", "n", "enabled", "nope", "true!"})
        QTest::addRow("flag %s", word) << QByteArray("accept_any_sender=") + word << 32 << false
                                       << QStringList{badFlag(quoted(word))};

    QTest::newRow("both set") << QByteArray("accept_any_sender=on\nclient_limit=200") << 200 << true
                              << QStringList();
    // The flag comes first in the file but the limit's warning comes first in the list: the order
    // is not that of the lines.
    QTest::newRow("both bad: one line each")
        << QByteArray("accept_any_sender=no # keep out\nclient_limit=4 # four") << 32 << false
        << QStringList{badLimit(quoted("4 # four")), badFlag(quoted("no # keep out"))};
    QTest::newRow("a bad one beside a good one") << QByteArray("accept_any_sender=off\nclient_limit=four") << 32
                                                 << false << QStringList{badLimit(quoted("four"))};
    // The row's own [Other] header ends [General], so both keys land in the other group and count
    // as absent.
    QTest::newRow("other groups do not count")
        << QByteArray("[Other]\naccept_any_sender=nonsense\nclient_limit=0") << 32 << false << QStringList();
}

void TestClientSettings::read()
{
    QFETCH(QByteArray, lines);
    QFETCH(int, limit);
    QFETCH(bool, acceptAny);
    QFETCH(QStringList, warnings);

    // A file of its own for every row: Qt caches a settings file by its path.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Corvane Control.conf"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray text = "[General]\nudp_listen_port=18153\n" + lines + "\n";
    QCOMPARE(file.write(text), qint64(text.size()));
    // Closing flushes the text; QSettings opens the file by its path and would miss bytes still in
    // the buffer.
    file.close();

    QSettings settings(path, QSettings::IniFormat);
    // The log has to exist before the read, or the warnings would be gone by the time they are
    // compared.
    DebugLog log;
    const ClientSettings::Values values = ClientSettings::read(settings);
    QCOMPARE(values.limit, limit);
    QCOMPARE(values.acceptAnySender, acceptAny);
    QCOMPARE(log.warnings(), warnings);
}

QTEST_GUILESS_MAIN(TestClientSettings)
#include "tst_clientsettings.moc"

// The four ports and the two check boxes across runs, and "Use defaults".

#include "probe.h"
#include "testsupport.h"

#include <QtTest>

namespace {
// Fixed order LISTEN, METERING, CONFIGURATION, CUSTOM: Defaults, the "ports" column and
// portsEnabled() use it too, so a change here has to be made in all of them.
QStringList portTexts(Ui_MainWindow *ui)
{
    return {ui->lineEdit_LISTEN->text(), ui->lineEdit_METERING->text(),
            ui->lineEdit_CONFIGURATION->text(), ui->lineEdit_CUSTOM->text()};
}

QList<bool> portsEnabled(Ui_MainWindow *ui)
{
    return {ui->lineEdit_LISTEN->isEnabled(), ui->lineEdit_METERING->isEnabled(),
            ui->lineEdit_CONFIGURATION->isEnabled(), ui->lineEdit_CUSTOM->isEnabled()};
}

// In the order of portTexts(): LISTEN comes first but has the highest number, 18153, while the
// other three run from 18150 to 18152.
const QStringList Defaults{"18153", "18150", "18151", "18152"};
const QList<bool> AllEnabled{true, true, true, true};
const QList<bool> AllDisabled{false, false, false, false};
} // namespace

class TestPortSettings : public QObject
{
    Q_OBJECT

public:
    // Qt runs the test's windows as it runs the program's.
    static void initMain() { preferProgramQtSettings(); }

private slots:
    // Qt Test calls this before each test function and again before each data row, so keys written
    // by one row do not reach the next. storeRoundTrip() relies on it when it expects exactly six
    // keys.
    void init();
    void restore_data();
    void restore();
    void storeRoundTrip_data();
    void storeRoundTrip();
    void storedDefaults();
    void useDefaultsOnAndOff();
    void unparsableStore();
    void clientKeys_data();
    void clientKeys();

private:
    IsolatedSettings store;
};

void TestPortSettings::init()
{
    store.replace();
}

void TestPortSettings::restore_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QStringList>("ports"); // LISTEN, METERING, CONFIG, CUSTOM
    QTest::addColumn<bool>("useDefaults");
    QTest::addColumn<bool>("autoConnect");

    // A port missing from the store shows as "0", not as its default port; only the check box
    // brings in the defaults.
    QTest::newRow("first run") << QVariantMap() << QStringList({"0", "0", "0", "0"}) << false << false;
    QTest::newRow("stored ports")
        << QVariantMap({{"udp_listen_port", 5004}, {"udp_metering_port", 5001}, {"udp_config_port", 5002},
                        {"udp_custom_port", 5003}, {"udp_default_ports", false}, {"auto_connect", true}})
        << QStringList({"5004", "5001", "5002", "5003"}) << false << true;
    // The flag wins over the stored 5004 and 5001, and it also fills CONFIGURATION and CUSTOM,
    // which have no stored value here.
    QTest::newRow("stored defaults overwrite stored ports")
        << QVariantMap({{"udp_listen_port", 5004}, {"udp_metering_port", 5001}, {"udp_default_ports", true}})
        << Defaults << true << false;
    // Text that is no number reads as 0, while "-7" and "99999" parse and show unchanged. The
    // flags come as text too: "false" is off and "1" is on.
    QTest::newRow("text values")
        << QVariantMap({{"udp_listen_port", "abc"}, {"udp_metering_port", ""}, {"udp_config_port", "-7"},
                        {"udp_custom_port", "99999"}, {"udp_default_ports", "false"}, {"auto_connect", "1"}})
        << QStringList({"0", "0", "-7", "99999"}) << false << true;
    // Nothing limits the shown value to the range of a port; that "x" becomes 0 is due to failed
    // parsing, not to a range check.
    QTest::newRow("negative and too large ports show as stored")
        << QVariantMap({{"udp_listen_port", -1}, {"udp_metering_port", 99999}, {"udp_config_port", "x"}})
        << QStringList({"-1", "99999", "0", "0"}) << false << false;
    // 4294985449 is 2^32 + 18153, so cutting it to 32 bits would show a plausible 18153. The next
    // two lie one step outside the int range at either end, and the last does not fit 64 bits
    // either.
    QTest::newRow("numbers beyond the int range read as 0")
        << QVariantMap({{"udp_listen_port", "4294985449"}, {"udp_metering_port", "2147483648"},
                        {"udp_config_port", "-2147483649"}, {"udp_custom_port", "99999999999999999999"}})
        << QStringList({"0", "0", "0", "0"}) << false << false;
}

void TestPortSettings::restore()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QStringList, ports);
    QFETCH(bool, useDefaults);
    QFETCH(bool, autoConnect);
    // Must come before the window is made: the fields are checked straight after construction,
    // with no further call that would load them.
    store.replace(stored);

    MainWindow window;
    Ui_MainWindow *ui = MainWindowProbe(window).ui();
    QCOMPARE(portTexts(ui), ports);
    QCOMPARE(ui->checkBox_use_defaults->isChecked(), useDefaults);
    QCOMPARE(ui->checkBox_auto_connect->isChecked(), autoConnect);
    QCOMPARE(portsEnabled(ui), useDefaults ? AllDisabled : AllEnabled);
}

void TestPortSettings::storeRoundTrip_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("stored");
    QTest::addColumn<QString>("shownNextTime");
    QTest::newRow("a port") << "18150" << 18150 << "18150";
    QTest::newRow("letters") << "abc" << 0 << "0";
    QTest::newRow("empty") << "" << 0 << "0";
    QTest::newRow("-1") << "-1" << -1 << "-1";
    QTest::newRow("too large for a port") << "99999" << 99999 << "99999";
    // One above the largest int: the conversion fails and gives 0, where a wrap-around would have
    // stored -2147483648.
    QTest::newRow("too large for 32 bits") << "2147483648" << 0 << "0";
    // The number is stored, not the typed text, so the zeros are gone at the next start.
    QTest::newRow("leading zeros") << "007" << 7 << "7";
}

void TestPortSettings::storeRoundTrip()
{
    QFETCH(QString, typed);
    QFETCH(int, stored);
    QFETCH(QString, shownNextTime);
    {
        // The block ends this window before the next one is made, as two runs of the program would
        // follow each other. The store is read while the window still exists, so the values found
        // come from close() and not from the destructor.
        MainWindow window;
        Ui_MainWindow *ui = MainWindowProbe(window).ui();
        for (QLineEdit *field : {ui->lineEdit_LISTEN, ui->lineEdit_METERING, ui->lineEdit_CONFIGURATION,
                                 ui->lineEdit_CUSTOM})
            field->setText(typed);
        window.close(); // every close request writes the store
        const QVariantMap written = store.read();
        // Four ports and two check boxes; a seventh key would mean that the window writes
        // something it should only read.
        QCOMPARE(written.size(), 6);
        for (const char *key : {"udp_listen_port", "udp_metering_port", "udp_config_port", "udp_custom_port"})
            QCOMPARE(written.value(QLatin1String(key)).toInt(), stored);
    }
    MainWindow next;
    QCOMPARE(portTexts(MainWindowProbe(next).ui()), QStringList({shownNextTime, shownNextTime, shownNextTime, shownNextTime}));
}

void TestPortSettings::storedDefaults()
{
    {
        MainWindow window;
        // click() toggles the box as a user would and also emits clicked(), which setChecked()
        // does not.
        MainWindowProbe(window).ui()->checkBox_use_defaults->click();
        MainWindowProbe(window).ui()->checkBox_auto_connect->setChecked(true);
    } // the destructor writes the store
    const QVariantMap written = store.read();
    QCOMPARE(written.value(QStringLiteral("udp_default_ports")).toBool(), true);
    QCOMPARE(written.value(QStringLiteral("auto_connect")).toBool(), true);
    // Besides the flag, the default ports themselves are stored as the four port values.
    QCOMPARE(written.value(QStringLiteral("udp_listen_port")).toInt(), 18153);
    QCOMPARE(written.value(QStringLiteral("udp_metering_port")).toInt(), 18150);
    QCOMPARE(written.value(QStringLiteral("udp_config_port")).toInt(), 18151);
    QCOMPARE(written.value(QStringLiteral("udp_custom_port")).toInt(), 18152);
}

void TestPortSettings::useDefaultsOnAndOff()
{
    MainWindow window;
    Ui_MainWindow *ui = MainWindowProbe(window).ui();
    // Both differ from the defaults, one a number and one not, so a value that survived or came
    // back would show in the comparisons below.
    ui->lineEdit_LISTEN->setText(QStringLiteral("5000"));
    ui->lineEdit_CUSTOM->setText(QStringLiteral("typed"));

    ui->checkBox_use_defaults->click();
    QCOMPARE(portTexts(ui), Defaults);
    QCOMPARE(portsEnabled(ui), AllDisabled);

    ui->checkBox_use_defaults->click(); // typed values are not remembered
    QCOMPARE(portTexts(ui), Defaults);
    QCOMPARE(portsEnabled(ui), AllEnabled);
}

void TestPortSettings::unparsableStore()
{
    // QSettings throws std::bad_alloc while parsing this section: the
    // @Variant is a list that claims 2^31 - 1 entries.
    const QByteArray text = "[General]\nwindow=@Variant(\\0\\0\\0\\v\\x7f\\xff\\xff\\xff)\n"
                            "udp_listen_port=18153\nauto_connect=true\n";
    // Written as raw bytes, since the text has to be malformed in just this way; closing the file
    // flushes it before QSettings reads it.
    QFile file(store.filePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(text), qint64(text.size()));
    file.close();
    // Whatever happens here, the next test starts on a store Qt can parse.
    const auto restore = qScopeGuard([this] {
        // A scope guard, because QVERIFY, QCOMPARE and QSKIP leave the function with a return. The
        // file is removed first so that replace() does not start from the text that makes
        // QSettings throw.
        QFile::remove(store.filePath());
        store.replace();
    });
    try {
        // Checks that this Qt throws at all; if it does not, QSKIP ends the test here, since the
        // rest is about the store after a throw.
        QSettings().allKeys();
        QSKIP("This Qt reads the value as an invalid one instead of throwing");
    } catch (const std::exception &) {
    }

    // It reads as an empty store, and neither the close request nor the
    // destructor writes it (twice, since Qt caches the file between uses).
    for (int run = 0; run < 2; ++run) {
        MainWindow window;
        Ui_MainWindow *ui = MainWindowProbe(window).ui();
        QCOMPARE(portTexts(ui), QStringList({"0", "0", "0", "0"}));
        QCOMPARE(ui->checkBox_use_defaults->isChecked(), false);
        QCOMPARE(ui->checkBox_auto_connect->isChecked(), false);
        // An edit that would be worth saving: if it were written, the second run would show 5000
        // and the file would differ from the text below.
        ui->lineEdit_LISTEN->setText(QStringLiteral("5000"));
        window.close();
    }
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), text);
}

void TestPortSettings::clientKeys_data()
{
    // The client limit and accept-any keys are read, never written: a store
    // without them keeps its six keys, one with them keeps them as they are.
    // A value that is not valid reads as the default with one warning line.
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("acceptAny");
    // Number of warning lines expected, one for each key whose value is not valid.
    QTest::addColumn<int>("warnings");
    QTest::newRow("absent") << QVariantMap() << 32 << false << 0;
    QTest::newRow("set") << QVariantMap({{"client_limit", 5}, {"accept_any_sender", true}}) << 5 << true << 0;
    QTest::newRow("as text") << QVariantMap({{"client_limit", "200"}, {"accept_any_sender", "true"}}) << 200
                             << true << 0;
    QTest::newRow("off") << QVariantMap({{"client_limit", 32}, {"accept_any_sender", false}}) << 32 << false << 0;
    // "no" is a valid way to say off, so unlike "no # keep out" below it gives no warning.
    QTest::newRow("no") << QVariantMap({{"accept_any_sender", "no"}}) << 32 << false << 0;
    QTest::newRow("flag as the number 1") << QVariantMap({{"accept_any_sender", 1}}) << 32 << true << 0;
    // 0 does not mean "no limit" or "no clients"; it counts as not valid.
    QTest::newRow("0 reads as the default") << QVariantMap({{"client_limit", 0}}) << 32 << false << 1;
    QTest::newRow("negative") << QVariantMap({{"client_limit", -4}}) << 32 << false << 1;
    QTest::newRow("letters") << QVariantMap({{"client_limit", "lots"}, {"accept_any_sender", "false"}}) << 32
                             << false << 1;
    // 2^32 + 32: cut to 32 bits it would be 32, the same as the default, so only the warning count
    // tells the two apart.
    QTest::newRow("beyond the int range") << QVariantMap({{"client_limit", "4294967328"}}) << 32 << false << 1;
    // The whole value has to be valid: the leading 64 is not picked out of the text, and each of
    // the two keys warns for itself.
    QTest::newRow("both with a comment")
        << QVariantMap({{"client_limit", "64 # more"}, {"accept_any_sender", "no # keep out"}}) << 32 << false << 2;
}

void TestPortSettings::clientKeys()
{
    QFETCH(QVariantMap, stored);
    QFETCH(int, limit);
    QFETCH(bool, acceptAny);
    QFETCH(int, warnings);
    store.replace(stored);
    {
        // Declared before the window so that it is in place while the window reads its settings.
        DebugLog log;
        MainWindow window;
        MainWindowProbe probe(window);
        QCOMPARE(probe.clients().limit(), limit);
        QCOMPARE(probe.admission()->acceptsAnySender(), acceptAny);
        // The filter keeps other warnings, which do not concern a settings value, out of the
        // count.
        QCOMPARE(log.warnings().filter(QStringLiteral("Settings: \"")).size(), warnings);
        window.close();
    }
    const QVariantMap written = store.read();
    // The window's own six keys plus the seeded ones, for example 6 + 2 = 8 for "both with a
    // comment".
    QCOMPARE(written.size(), 6 + stored.size());
    // Compared as text, as a settings file may return the number 5 as "5". Values that were not
    // valid, such as "lots", must also stay as they were and not be replaced by the default.
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        QCOMPARE(written.value(it.key()).toString(), it.value().toString());
}

// QTEST_MAIN rather than the guiless variant, since MainWindow is a widget and needs a
// QApplication.
QTEST_MAIN(TestPortSettings)
#include "tst_portsettings.moc"

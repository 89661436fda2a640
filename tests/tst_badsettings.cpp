// The real program with bad settings stores: corrupt files, values that do
// not convert, a store it may not read, a folder or file it may not write.
// Every time the program starts, reads what the settings rules say (a port
// value that does not convert to an integer reads as 0; booleans by Qt's
// rules, absent = false), never crashes, and closing it with a store it
// cannot write leaves every byte of that store as it was. A client key whose
// value is not one of its spellings is reported once on standard error.
//
// File permissions do not stop root, so when the suite runs as root the
// program runs as the unprivileged user "nobody" for the cases that need a
// store out of its reach (setpriv from util-linux). The program and the
// simulated device are copied next to the store for that, so that nothing
// depends on who may enter the build folder.
//
// No tray here: the window shows at start, and closing it ends the program
// (writing the settings, as Quit does).

#include "program.h"
#include "simclient.h"
#include "budget.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSettings>
#include <QtTest>
#include <QUdpSocket>

#include <exception>
#include <optional>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QStringList PortKeys{"udp_listen_port", "udp_metering_port", "udp_config_port", "udp_custom_port"};
const QStringList BoolKeys{"udp_default_ports", "auto_connect"};

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The [General] keys of an INI text, read plainly: what the program wrote,
// not what QSettings makes of it.
QMap<QString, QString> generalKeys(const QByteArray &text)
{
    QMap<QString, QString> keys;
    bool general = true; // keys before any section header are [General]
    for (const QByteArray &raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            general = line == "[General]";
            continue;
        }
        const int eq = line.indexOf('=');
        if (general && eq > 0)
            keys.insert(QString::fromLatin1(line.left(eq).trimmed()), QString::fromLatin1(line.mid(eq + 1).trimmed()));
    }
    return keys;
}

// What closing the program writes for stored ports and check boxes.
QMap<QString, QString> written(const QStringList &ports, bool useDefaults, bool autoConnect)
{
    QMap<QString, QString> keys;
    for (int i = 0; i < PortKeys.size(); ++i)
        keys.insert(PortKeys[i], ports[i]);
    keys.insert(BoolKeys[0], useDefaults ? QStringLiteral("true") : QStringLiteral("false"));
    keys.insert(BoolKeys[1], autoConnect ? QStringLiteral("true") : QStringLiteral("false"));
    return keys;
}

// Our six keys of `all` as "key=value" lines, sorted (QCOMPARE shows them).
QStringList ours(const QMap<QString, QString> &all)
{
    QStringList lines;
    for (const QString &key : PortKeys + BoolKeys)
        if (all.contains(key))
            lines.append(key + QLatin1Char('=') + all.value(key));
    lines.sort();
    return lines;
}

// Deterministic junk, so that a failure can be repeated.
QByteArray junk(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes) {
        seed = seed * 1664525u + 1013904223u;
        c = char(seed >> 24);
    }
    return bytes;
}

// A bad @Variant: a QStringList claiming 2^31 - 1 entries. Qt's QDataStream
// reserves room for them up front and throws std::bad_alloc while parsing
// the section, whichever key of it the program asks for.
const QByteArray HugeListVariant = QByteArrayLiteral("@Variant(\\0\\0\\0\\v\\x7f\\xff\\xff\\xff)");

// Whether this Qt parses the store: Qt 5 throws std::bad_alloc on the value
// above, Qt 6 reads it as an invalid value.
bool qtParses(const QString &path)
{
    try {
        QSettings settings(path, QSettings::IniFormat);
        settings.allKeys();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(0);
    return probe.localPort();
}

struct Account {
    uid_t uid;
    gid_t gid;
};

// The unprivileged account the program runs as when the suite runs as root.
std::optional<Account> nobody()
{
    if (geteuid() != 0)
        return std::nullopt;
    const passwd *pw = getpwnam("nobody");
    if (!pw)
        return std::nullopt;
    return Account{pw->pw_uid, pw->pw_gid};
}

// One run of the program on a store of its own.
class Run
{
public:
    enum User { Us, Unprivileged };

    Run(const XSession &x, User user) : x(x), program(x, Program::SimulatedDevice)
    {
        QProcessEnvironment env = program.process.processEnvironment();
        env.insert(QStringLiteral("HOME"), program.dir.path());
        env.insert(QStringLiteral("XDG_CACHE_HOME"), program.dir.filePath(QStringLiteral("cache")));
        const QString runtime = program.dir.filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("default.debug=true"));
        if (user == Unprivileged) {
            account = nobody();
            // A copy of the program and of the simulated device where the
            // other user may read them.
            const QString bin = program.dir.filePath(QStringLiteral("bin"));
            QDir().mkpath(bin);
            executable = bin + QStringLiteral("/corvane-control");
            const QString simhid = bin + QStringLiteral("/libcorvane-simhid.so");
            QFile::copy(QStringLiteral(CORVANE_PROGRAM), executable);
            QFile::copy(QStringLiteral(CORVANE_SIMHID), simhid);
            env.insert(QStringLiteral("LD_PRELOAD"), simhid);
            ::chmod(QFile::encodeName(bin).constData(), 0755);
            if (account) {
                // The run's folder belongs to the other user; what the test
                // takes away from it comes on top of that.
                ::chown(QFile::encodeName(program.dir.path()).constData(), account->uid, account->gid);
                ::chown(QFile::encodeName(runtime).constData(), account->uid, account->gid);
            }
        } else {
            executable = QStringLiteral(CORVANE_PROGRAM);
        }
        program.process.setProcessEnvironment(env);
    }

    ~Run()
    {
        // Give everything back, so that the temporary folder can go.
        QDirIterator it(program.dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        ::chmod(QFile::encodeName(program.dir.path()).constData(), 0700);
        while (it.hasNext()) {
            const QString path = it.next();
            ::chmod(QFile::encodeName(path).constData(), QFileInfo(path).isDir() ? 0700 : 0600);
        }
    }

    QString store() const { return program.settingsPath(); }
    QString storeFolder() const { return QFileInfo(store()).absolutePath(); }

    // Hands a path to the program's user (no-op when that is us).
    void giveToProgram(const QString &path) const
    {
        if (account)
            ::chown(QFile::encodeName(path).constData(), account->uid, account->gid);
    }

    void setConfigHome(const QString &path)
    {
        QProcessEnvironment env = program.process.processEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path);
        program.process.setProcessEnvironment(env);
    }

    // Starts the program and waits for its window; false if it did not show
    // or the program ended.
    bool start()
    {
        if (account) {
            program.process.start(QStringLiteral("setpriv"),
                                  {QStringLiteral("--reuid=%1").arg(account->uid),
                                   QStringLiteral("--regid=%1").arg(account->gid), QStringLiteral("--clear-groups"),
                                   QStringLiteral("--"), executable});
        } else {
            program.process.start(executable, {});
        }
        if (!program.process.waitForStarted(TestBudget::ms()))
            return false;
        QDeadlineTimer deadline(TestBudget::ms());
        while (!deadline.hasExpired() && program.process.state() == QProcess::Running) {
            const QList<quint64> windows = x.visibleWindowsOf(program.pid());
            if (!windows.isEmpty()) {
                window = windows.first();
                return true;
            }
            QTest::qWait(50);
        }
        return false;
    }

    bool alive() { return program.process.state() == QProcess::Running; }

    // Closes the window, which ends the program; true when it ended normally
    // with status 0.
    bool close()
    {
        x.click(x.closeButtonOf(window), 1);
        if (!program.process.waitForFinished(TestBudget::ms()))
            return false;
        return program.process.exitStatus() == QProcess::NormalExit && program.process.exitCode() == 0;
    }

    QString log() { return program.debugLines().join(QLatin1Char('\n')); }

    const XSession &x;
    Program program;
    std::optional<Account> account;
    QString executable;
    quint64 window = 0;
};

// The entries of a folder with their sizes and modes, to see that nothing
// was added, removed or changed.
QStringList listing(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        entries.append(QStringLiteral("%1 %2 %3").arg(path).arg(st.st_mode, 0, 8).arg(qint64(st.st_size)));
    }
    entries.sort();
    return entries;
}

} // namespace

class TestBadSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void values_data();
    void values();
    void corruptStore_data();
    void corruptStore();
    void clientKeys_data();
    void clientKeys();
    void storeIsAFolder();
    void unreadableStore();
    void readOnlyFolder();
    void readOnlyFile();
    void readOnlyConfigHome();

private:
    // A store the program can read but not write: it starts with its values
    // (Auto Connect then opens the device and claims LISTEN) and, once
    // closed, the store is byte for byte what it was.
    void checkUnwritable(Run &run, quint16 listen);

    XSession x;
};

void TestBadSettings::initTestCase()
{
    QVERIFY2(x.start(XSession::WindowManager), qPrintable(x.error()));
}

void TestBadSettings::values_data()
{
    QTest::addColumn<QByteArray>("store");
    QTest::addColumn<QStringList>("ports"); // LISTEN, METERING, CONFIG, CUSTOM as read
    QTest::addColumn<bool>("useDefaults");
    QTest::addColumn<bool>("autoConnect");

    const QStringList zero{"0", "0", "0", "0"};
    QTest::newRow("text") << QByteArray("[General]\nudp_listen_port=abc\nudp_metering_port=18153abc\n"
                                        "udp_config_port=0x46e9\nudp_custom_port=18153.5\n")
                          << zero << false << false;
    QTest::newRow("huge numbers")
        << QByteArray("[General]\nudp_listen_port=99999999999999999999999999\nudp_metering_port=4294985449\n"
                      "udp_config_port=2147483648\nudp_custom_port=-2147483649\n")
        << zero << false << false;
    QTest::newRow("numbers that convert")
        << QByteArray("[General]\nudp_listen_port=@ByteArray(18153)\nudp_metering_port= 18150 \n"
                      "udp_config_port=+18151\nudp_custom_port=\"18152\"\n")
        << QStringList{"18153", "18150", "18151", "18152"} << false << false;
    QTest::newRow("integers that are no ports")
        << QByteArray("[General]\nudp_listen_port=70000\nudp_metering_port=-1\n"
                      "udp_config_port=2147483647\nudp_custom_port=-2147483648\n")
        << QStringList{"70000", "-1", "2147483647", "-2147483648"} << false << false;
    QTest::newRow("lists, other types, empty")
        << QByteArray("[General]\nudp_listen_port=18153, 18150\nudp_metering_port=@Rect(1 2 3 4)\n"
                      "udp_config_port=@Variant(garbage)\nudp_custom_port=\n")
        << zero << false << false;
    QTest::newRow("booleans: true, yes")
        << QByteArray("[General]\nudp_default_ports=true\nauto_connect=yes\n")
        << QStringList{"18153", "18150", "18151", "18152"} << true << true;
    QTest::newRow("booleans: False, 0")
        << QByteArray("[General]\nudp_default_ports=False\nauto_connect=0\n") << zero << false << false;
    QTest::newRow("booleans: 2, off")
        << QByteArray("[General]\nudp_default_ports=2\nauto_connect=off\n")
        << QStringList{"18153", "18150", "18151", "18152"} << true << true;
    QTest::newRow("booleans: empty, list, rect")
        << QByteArray("[General]\nudp_default_ports=\nauto_connect=1, 1\n[Other]\nauto_connect=true\n")
        << zero << false << false;
}

void TestBadSettings::values()
{
    QFETCH(QByteArray, store);
    QFETCH(QStringList, ports);
    QFETCH(bool, useDefaults);
    QFETCH(bool, autoConnect);

    Run run(x, Run::Us);
    QVERIFY(writeAll(run.store(), store));
    QVERIFY2(run.start(), qPrintable(run.log()));

    // Auto Connect shows in hid_open calls: the simulated device answers
    // from the program's first one on.
    SimDeviceClient sim;
    if (autoConnect) {
        QVERIFY2(sim.connectTo(run.program.simSocket(), TestBudget::ms()), qPrintable(sim.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(sim.stats().failedOpens >= 1, TestBudget::ms());
    } else {
        QTest::qWait(2500);
        QVERIFY(!QFile::exists(run.program.simSocket()));
    }

    QVERIFY(run.alive());
    QVERIFY2(run.close(), qPrintable(run.log()));
    QCOMPARE(ours(generalKeys(readAll(run.store()))), ours(written(ports, useDefaults, autoConnect)));
}

void TestBadSettings::corruptStore_data()
{
    QTest::addColumn<QByteArray>("store");
    // What the program reads, when this Qt can parse the store at all.
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<bool>("autoConnect");

    const QStringList zero{"0", "0", "0", "0"};
    QTest::newRow("empty file") << QByteArray() << zero << false;
    QTest::newRow("64 KiB of junk") << junk(64 * 1024, 1) << zero << false;
    QTest::newRow("junk with NUL bytes and no newline") << junk(4096, 2).replace('\n', '\0') << zero << false;
    QTest::newRow("broken lines")
        << QByteArray("[General\n=\n==18153\n[\n]]]\n\\\n\"unterminated\nkey\\\n[Gen\xff\xfe]\nx=\"a\\\n")
        << zero << false;
    const QString utf16 = QStringLiteral("[General]\nudp_listen_port=18153\nauto_connect=true\n");
    QTest::newRow("UTF-16 with BOM")
        << QByteArray("\xff\xfe") + QByteArray(reinterpret_cast<const char *>(utf16.utf16()), utf16.size() * 2)
        << zero << false;
    QTest::newRow("a line of 4 MiB")
        << QByteArray("[General]\nudp_listen_port=") + QByteArray(4 << 20, '7') << zero << false;
    // Qt 5 throws on these (Qt 6 reads the value as invalid).
    QTest::newRow("a @Variant that makes Qt throw")
        << QByteArray("[General]\nwindow=") + HugeListVariant + "\nudp_listen_port=18153\nauto_connect=true\n"
        << QStringList{"18153", "0", "0", "0"} << true;
    QTest::newRow("the same in a port key")
        << QByteArray("[General]\nudp_listen_port=") + HugeListVariant + "\nauto_connect=true\n" << zero << true;
    QTest::newRow("@Variant cut short")
        << QByteArray("[General]\nudp_listen_port=@Variant(\\0\\0\\0\\n\\0\\0)\nudp_custom_port=@Variant(\n")
        << zero << false;
}

void TestBadSettings::corruptStore()
{
    QFETCH(QByteArray, store);
    QFETCH(QStringList, ports);
    QFETCH(bool, autoConnect);

    Run run(x, Run::Us);
    QVERIFY(writeAll(run.store(), store));
    const bool parses = qtParses(run.store());
    QVERIFY2(run.start(), qPrintable(run.log()));

    SimDeviceClient sim;
    if (parses && autoConnect) {
        QVERIFY2(sim.connectTo(run.program.simSocket(), TestBudget::ms()), qPrintable(sim.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(sim.stats().failedOpens >= 1, TestBudget::ms());
    } else if (!parses) {
        // Read as an empty store: Auto Connect is off, whatever it says.
        QTest::qWait(2500);
        QVERIFY(!QFile::exists(run.program.simSocket()));
    } else {
        QTest::qWait(500);
    }
    QVERIFY2(run.alive(), qPrintable(run.log()));
    QVERIFY2(run.close(), qPrintable(run.log()));

    const QByteArray after = readAll(run.store());
    if (parses)
        QCOMPARE(ours(generalKeys(after)), ours(written(ports, false, autoConnect)));
    else
        QVERIFY(after == store); // what Qt cannot parse, it cannot write back
}

void TestBadSettings::clientKeys_data()
{
    QTest::addColumn<QByteArray>("store");
    QTest::addColumn<QStringList>("warnings"); // on the program's standard error, once each

    QTest::newRow("comments after the values")
        << QByteArray("[General]\naccept_any_sender=no # keep strangers out\nclient_limit=4 # four\n")
        << QStringList{QStringLiteral("Settings: \"client_limit\" is \"4 # four\", which is not a whole number "
                                      "from 1 to 1024; using 32"),
                       QStringLiteral("Settings: \"accept_any_sender\" is \"no # keep strangers out\", which is "
                                      "not true or false (yes/no, on/off, 1/0); using false")};
    QTest::newRow("comments on lines of their own")
        << QByteArray("[General]\n; keep strangers out\naccept_any_sender = No\n; four\nclient_limit= 4 \n")
        << QStringList();
}

// A client key the program cannot read is reported once at start, by key
// and value, and the program runs on with the default.
void TestBadSettings::clientKeys()
{
    QFETCH(QByteArray, store);
    QFETCH(QStringList, warnings);

    Run run(x, Run::Us);
    QVERIFY(writeAll(run.store(), store));
    QVERIFY2(run.start(), qPrintable(run.log()));
    QVERIFY(run.alive());
    QVERIFY2(run.close(), qPrintable(run.log()));

    // All of standard error is in once the program has ended.
    const QStringList lines = run.program.debugLines();
    QCOMPARE(lines.filter(QStringLiteral("Settings: \"")), warnings);
}

void TestBadSettings::storeIsAFolder()
{
    Run run(x, Run::Us);
    QVERIFY(QDir().mkpath(run.store() + QStringLiteral("/inside")));
    const QStringList before = listing(run.storeFolder());
    QVERIFY2(run.start(), qPrintable(run.log()));
    QVERIFY(run.close());
    QCOMPARE(listing(run.storeFolder()), before);
}

void TestBadSettings::checkUnwritable(Run &run, quint16 listen)
{
    const QByteArray before = readAll(run.store());
    const QStringList entries = listing(run.storeFolder());

    QVERIFY2(run.start(), qPrintable(run.log()));
    SimDeviceClient sim;
    QVERIFY2(sim.connectTo(run.program.simSocket(), TestBudget::ms()), qPrintable(sim.lastError()));
    QVERIFY(sim.attach());
    QTRY_VERIFY_WITH_TIMEOUT(sim.stats().openHandles == 1, TestBudget::ms());
    // The program holds the stored LISTEN port (each probe lets go at once).
    const auto taken = [listen] {
        QUdpSocket probe;
        return !probe.bind(listen);
    };
    QTRY_VERIFY_WITH_TIMEOUT(taken(), TestBudget::ms());

    QVERIFY2(run.close(), qPrintable(run.log()));
    QCOMPARE(listing(run.storeFolder()), entries);
    QVERIFY(readAll(run.store()) == before);
}

// A store nobody can read: the program starts as on a first run and leaves
// the store alone.
void TestBadSettings::unreadableStore()
{
    Run run(x, Run::Unprivileged);
    const quint16 listen = freeUdpPort();
    QVERIFY(writeAll(run.store(), QStringLiteral("[General]\nudp_listen_port=%1\nauto_connect=true\n")
                                      .arg(listen)
                                      .toLatin1()));
    run.giveToProgram(run.storeFolder());
    QVERIFY(QFile::setPermissions(run.store(), {}));
    const QByteArray before = readAll(run.store());
    const QStringList entries = listing(run.storeFolder());

    QVERIFY2(run.start(), qPrintable(run.log()));
    // Auto Connect is off (absent reads as false): no hidapi call at all, so
    // the simulated device never even opens its socket.
    QTest::qWait(2500);
    QVERIFY(!QFile::exists(run.program.simSocket()));
    QUdpSocket probe;
    QVERIFY(probe.bind(listen));
    probe.close();

    QVERIFY2(run.close(), qPrintable(run.log()));
    QCOMPARE(listing(run.storeFolder()), entries);
    QVERIFY(readAll(run.store()) == before);
}

namespace {
// A store whose text a rewrite would change even with the same values: a
// comment, a leading zero, a group of someone else's, and boolean spellings.
QByteArray handWrittenStore(quint16 listen, quint16 metering)
{
    return QStringLiteral("; kept by hand\n[General]\nudp_listen_port=0%1\nudp_metering_port=%2\n"
                          "udp_config_port=18151\nudp_custom_port=18152\nudp_default_ports=0\n"
                          "auto_connect=yes\n\n[Elsewhere]\nnote=keep me\n")
        .arg(listen)
        .arg(metering)
        .toLatin1();
}
} // namespace

// The store's folder is not the program's to write: QSettings can neither
// lock nor replace the store, and the store keeps every byte.
void TestBadSettings::readOnlyFolder()
{
    Run run(x, Run::Unprivileged);
    const quint16 listen = freeUdpPort();
    QVERIFY(writeAll(run.store(), handWrittenStore(listen, freeUdpPort())));
    run.giveToProgram(run.store()); // the file itself would be writable
    QVERIFY(QFile::setPermissions(run.storeFolder(), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                          QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    checkUnwritable(run, listen);
}

void TestBadSettings::readOnlyFile()
{
    Run run(x, Run::Unprivileged);
    const quint16 listen = freeUdpPort();
    QVERIFY(writeAll(run.store(), handWrittenStore(listen, freeUdpPort())));
    run.giveToProgram(run.storeFolder());
    run.giveToProgram(run.store());
    QVERIFY(QFile::setPermissions(run.store(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    checkUnwritable(run, listen);
}

// The whole configuration folder is read-only and holds no store yet.
void TestBadSettings::readOnlyConfigHome()
{
    Run run(x, Run::Unprivileged);
    const QString home = run.program.dir.filePath(QStringLiteral("config"));
    QVERIFY(QDir().mkpath(home));
    QVERIFY(QFile::setPermissions(home, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                                            QFile::ReadOther | QFile::ExeOther));
    run.setConfigHome(home);
    QVERIFY2(run.start(), qPrintable(run.log()));
    QVERIFY(run.close());
    QCOMPARE(listing(home), QStringList());
}

QTEST_GUILESS_MAIN(TestBadSettings)
#include "tst_badsettings.moc"

// The single-instance guard in one process: the socket's name, the answer to
// a later launch, junk on the socket, a socket file left behind, and the
// runtime folders it will and will not use.

#include "desktop/singleinstance.h"
#include "budget.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QProcess>
#include <QLocalSocket>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The user and group "nobody" on Debian.
constexpr uid_t NobodyId = 65534;

// Leaves a socket file at `path` with nobody listening, as a killed run does.
bool leaveDeadSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    if (fd < 0 || size_t(name.size()) >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound && QFileInfo::exists(path);
}

// Listens at `path` and never accepts, as a hung program does (stopped with
// Ctrl+Z), with its queue of waiting connections full: the kernel then
// refuses every further connection at once. The listening socket, and the
// connections in its queue, stay open until the object goes.
class HungListener
{
public:
    explicit HungListener(const QString &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        if (m_fd < 0 || size_t(name.size()) >= sizeof address.sun_path)
            return;
        memcpy(address.sun_path, name.constData(), size_t(name.size()));
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(m_fd, 1) != 0)
            return;
        for (int i = 0; i < 64; ++i) {
            const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                m_full = errno == EAGAIN;
                ::close(client);
                break;
            }
            m_waiting.push_back(client);
        }
    }
    ~HungListener()
    {
        for (int fd : m_waiting)
            ::close(fd);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    HungListener(const HungListener &) = delete;
    HungListener &operator=(const HungListener &) = delete;
    // Listening, its queue full.
    bool full() const { return m_full; }

private:
    int m_fd = -1;
    std::vector<int> m_waiting;
    bool m_full = false;
};

// Sends `request` as a later launch would; returns what came back before the
// guard closed the connection.
QByteArray ask(const QString &serverName, const QByteArray &request)
{
    QLocalSocket socket;
    socket.connectToServer(serverName);
    if (!socket.waitForConnected(2000))
        return "(no connection)";
    socket.write(request);
    QByteArray answer;
    QDeadlineTimer deadline(1500);
    while (socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired()) {
        QTest::qWait(10);
        answer += socket.readAll();
    }
    return answer + socket.readAll();
}
} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void serverName_data();
    void serverName();
    void settingsFileIsTheStore();
    void answersALaterLaunch_data();
    void answersALaterLaunch();
    void deadSocketIsReplaced();
    void hungProgramIsLeftAlone();
    void lockOfADeadRunIsTaken();
    void laterClaimHandsOver();
    void privateFolder_data();
    void privateFolder();
    void withoutPrivateFolderRunsUnguarded();

private:
    QTemporaryDir home;
};

void TestSingleInstance::initTestCase()
{
    QVERIFY(QDir(home.path()).mkpath(QStringLiteral("runtime")));
    QVERIFY(QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.filePath(QStringLiteral("runtime"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
}

void TestSingleInstance::serverName_data()
{
    QTest::addColumn<uint>("user");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<bool>("same");
    const QString store = QStringLiteral("/home/a/.config/Velmora/Corvane Control.conf");
    QTest::newRow("same user and store") << 1000u << store << true;
    QTest::newRow("another store") << 1000u << "/home/b/.config/Velmora/Corvane Control.conf" << false;
    QTest::newRow("another user") << 1001u << store << false;
    QTest::newRow("same store, other spelling") << 1000u << "/home/a/.config/./Velmora/../Velmora/Corvane Control.conf"
                                                << true;
}

void TestSingleInstance::serverName()
{
    QFETCH(uint, user);
    QFETCH(QString, settings);
    QFETCH(bool, same);
    const QString runtime = QStringLiteral("/run/user/1000");
    const QString reference =
        SingleInstance::serverNameFor(runtime, 1000, QStringLiteral("/home/a/.config/Velmora/Corvane Control.conf"));
    const QString name = SingleInstance::serverNameFor(runtime, user, settings);
    QCOMPARE(name == reference, same);
    QVERIFY2(name.startsWith(runtime + QStringLiteral("/corvane-control-%1-").arg(user)), qPrintable(name));
    // A socket path must fit sun_path (108 bytes) however long the store's.
    QVERIFY(SingleInstance::serverNameFor(runtime, user, QString(500, QLatin1Char('x'))).size() < 60);
}

void TestSingleInstance::settingsFileIsTheStore()
{
    // The file that QSettings opens for the program's identity, before that
    // identity is set on the application.
    QCOMPARE(SingleInstance::defaultSettingsFile(),
             QSettings(QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Corvane Control")).fileName());
    QVERIFY(SingleInstance::defaultSettingsFile().startsWith(home.filePath(QStringLiteral("config/"))));
}

void TestSingleInstance::answersALaterLaunch_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("shows");
    QTest::newRow("show") << QByteArray("show\n") << QByteArray("shown\n") << 1;
    QTest::newRow("other line") << QByteArray("quit\n") << QByteArray() << 0;
    QTest::newRow("show without end") << QByteArray("show") << QByteArray() << 0;
    QTest::newRow("long junk") << QByteArray(4096, 'x') << QByteArray() << 0;
    QTest::newRow("show, then more") << QByteArray("show\nshow\n") << QByteArray("shown\n") << 1;
}

void TestSingleInstance::answersALaterLaunch()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    QFETCH(int, shows);
    SingleInstance guard(home.filePath(QStringLiteral("answers.conf")));
    QCOMPARE(guard.claim(), SingleInstance::Outcome::First);
    QSignalSpy spy(&guard, &SingleInstance::showRequested);
    QCOMPARE(ask(guard.serverName(), request), answer);
    QCOMPARE(spy.count(), shows);
    // The guard keeps serving after whatever came before.
    QCOMPARE(ask(guard.serverName(), "show\n"), QByteArray("shown\n"));
}

void TestSingleInstance::deadSocketIsReplaced()
{
    const QString store = home.filePath(QStringLiteral("dead.conf"));
    SingleInstance guard(store);
    QVERIFY(leaveDeadSocket(guard.serverName()));
    QCOMPARE(guard.claim(), SingleInstance::Outcome::First);
    QCOMPARE(ask(guard.serverName(), "show\n"), QByteArray("shown\n"));
}

void TestSingleInstance::hungProgramIsLeftAlone()
{
    // A socket that refuses for want of room is a live program's, however
    // long it has not answered: no second program starts beside it.
    const QString store = home.filePath(QStringLiteral("hung.conf"));
    SingleInstance guard(store);
    HungListener hung(guard.serverName());
    QVERIFY(hung.full());
    QCOMPARE(guard.claim(), SingleInstance::Outcome::NoAnswer);
    QVERIFY2(QFileInfo::exists(guard.serverName()), "the hung program's socket was removed");
}

void TestSingleInstance::lockOfADeadRunIsTaken()
{
    // A run killed while it held the start lock leaves the lock file with
    // its process id; the next start must not wait for it.
    QProcess ended;
    ended.start(QStringLiteral("true"), {});
    QVERIFY(ended.waitForStarted());
    const qint64 deadPid = ended.processId();
    QVERIFY(ended.waitForFinished());

    const QString store = home.filePath(QStringLiteral("locked.conf"));
    SingleInstance guard(store);
    QFile lock(guard.serverName() + QStringLiteral(".lock"));
    QVERIFY(lock.open(QIODevice::WriteOnly));
    lock.write(QByteArray::number(deadPid) + "\ncorvane-control\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    lock.close();
    QVERIFY(leaveDeadSocket(guard.serverName()));

    QElapsedTimer took;
    took.start();
    QCOMPARE(guard.claim(), SingleInstance::Outcome::First);
    QVERIFY2(took.elapsed() < 2000, qPrintable(QString::number(took.elapsed())));
    QVERIFY(!QFile::exists(lock.fileName())); // released once listening
    QCOMPARE(ask(guard.serverName(), "show\n"), QByteArray("shown\n"));
}

void TestSingleInstance::laterClaimHandsOver()
{
    // A second guard on the same store, as a second launch runs it, from a
    // thread of its own here; the first answers from this thread's loop.
    const QString store = home.filePath(QStringLiteral("later.conf"));
    SingleInstance first(store);
    QCOMPARE(first.claim(), SingleInstance::Outcome::First);
    QSignalSpy shows(&first, &SingleInstance::showRequested);
    std::atomic<int> outcome{-1};
    std::unique_ptr<QThread> launch(QThread::create([&] {
        SingleInstance second(store);
        outcome = int(second.claim());
    }));
    launch->start();
    QTRY_VERIFY_WITH_TIMEOUT(launch->isFinished(), TestBudget::ms());
    QCOMPARE(outcome.load(), int(SingleInstance::Outcome::HandedOver));
    QCOMPARE(shows.count(), 1);

    // Nobody listens on another store.
    SingleInstance other(home.filePath(QStringLiteral("other.conf")));
    QCOMPARE(other.claim(), SingleInstance::Outcome::First);
}


void TestSingleInstance::privateFolder_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("isPrivate");

    QTest::newRow("the user's alone") << QStringLiteral("folder") << 0700 << true;
    QTest::newRow("open to the group") << QStringLiteral("folder") << 0750 << false;
    QTest::newRow("open to all, as /tmp") << QStringLiteral("folder") << 01777 << false;
    QTest::newRow("a link to a private folder") << QStringLiteral("link") << 0700 << false;
    // Closed to group and others, but another user's (nobody's).
    QTest::newRow("another user's") << QStringLiteral("foreign") << 0700 << false;
    QTest::newRow("a file") << QStringLiteral("file") << 0700 << false;
    QTest::newRow("missing") << QStringLiteral("missing") << 0700 << false;
}

void TestSingleInstance::privateFolder()
{
    QFETCH(QString, kind);
    QFETCH(int, mode);
    QFETCH(bool, isPrivate);
    if (kind == QLatin1String("foreign") && ::getuid() != 0)
        QSKIP("only root can give a folder to another user");
    QTemporaryDir dir;
    const QString real = dir.filePath(QStringLiteral("real"));
    const QString path = dir.filePath(QStringLiteral("runtime"));
    if (kind == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (kind != QLatin1String("missing")) {
        QVERIFY(QDir().mkpath(real));
        QCOMPARE(::chmod(QFile::encodeName(real).constData(), mode_t(mode)), 0);
        if (kind == QLatin1String("foreign"))
            QCOMPARE(::chown(QFile::encodeName(real).constData(), NobodyId, gid_t(NobodyId)), 0);
        if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(real, path));
        else
            QVERIFY(QDir().rename(real, path));
    }
    QCOMPARE(SingleInstance::isPrivateFolder(path), isPrivate);
}

void TestSingleInstance::withoutPrivateFolderRunsUnguarded()
{
    // A runtime folder that others may enter is not used, and neither is
    // /tmp in its place: the program runs without the guard.
    QTemporaryDir dir;
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
    const QStringList inTmpBefore = QDir::temp().entryList({QStringLiteral("corvane-control-*")}, QDir::System | QDir::Files);
    SingleInstance instance(home.filePath(QStringLiteral("unguarded.conf")));
    const SingleInstance::Outcome outcome = instance.claim();
    qputenv("XDG_RUNTIME_DIR", saved);
    QCOMPARE(outcome, SingleInstance::Outcome::Unguarded);
    QVERIFY(instance.serverName().isEmpty());
    QVERIFY(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot));
    QCOMPARE(QDir::temp().entryList({QStringLiteral("corvane-control-*")}, QDir::System | QDir::Files), inTmpBefore);
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"

// One program per user and settings store, with the real executable on real
// X displays: a second launch hands over to the running one, what a killed
// or terminated run leaves behind does not block a start, a quit leaves
// nothing behind, launches at the same moment end with one program,
// programs on stores of their own all run, a hung program gets a message
// box from the next launch, and a runtime folder that is not private is
// not used.

#include "program.h"
#include "budget.h"

#include <QtTest>

#include <memory>

#include <csignal>
#include <sys/stat.h>

namespace {
const QString WindowTitle = QStringLiteral("Corvane Control v1.0.1.0");

QString artifact(const QString &name)
{
    QDir().mkpath(QStringLiteral(CORVANE_ARTIFACTS));
    return QStringLiteral(CORVANE_ARTIFACTS "/") + name;
}

// The program's files in its runtime folder: the socket for later launches
// and, while a launch checks for a running program, the start lock.
QStringList sockets(const Program &program)
{
    return QDir(program.runtimeDir()).entryList({QStringLiteral("corvane-control-*")}, QDir::System | QDir::Files);
}

bool isRunning(Program &program) { return program.process.state() == QProcess::Running; }

// Waits for a launch that hands over: it ends by itself with status 0.
bool handsOver(Program &program)
{
    return program.process.waitForFinished(TestBudget::ms()) && program.process.exitStatus() == QProcess::NormalExit &&
           program.process.exitCode() == 0;
}
} // namespace

class TestProgramInstance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void secondLaunchShowsTheFirst();
    void leftoverSocketDoesNotBlock();
    void simultaneousLaunchesEndWithOne();
    void ownStoresRunSideBySide();
    void hungProgramIsNotTakenOver();
    void withoutPrivateRuntimeFolder();

private:
    XSession x;
};

void TestProgramInstance::initTestCase()
{
    QVERIFY2(x.start(XSession::Tray | XSession::WindowManager), qPrintable(x.error()));
}

void TestProgramInstance::secondLaunchShowsTheFirst()
{
    Program first(x);
    QVERIFY(first.start());
    QVERIFY2(x.waitForTrayIcon(first.pid(), TestBudget::ms()), "no tray icon for the first launch");
    QVERIFY(x.visibleWindowsOf(first.pid()).size() == 1); // the tray icon only

    Program second(x);
    second.shareStoreWith(first);
    QVERIFY(second.start());
    QVERIFY2(handsOver(second), qPrintable(second.debugLines().join(QLatin1Char('\n'))));
    const quint64 window = x.waitForWindow(first.pid(), WindowTitle, TestBudget::ms());
    QVERIFY2(window, "the running program did not show its window");
    QVERIFY(x.screenshot(artifact(QStringLiteral("second-launch.png"))));
    // The second launch built no window of its own: one would have written
    // the settings store when it went, and the first writes it only on close.
    QVERIFY(!QFile::exists(first.settingsPath()));

    // Another launch while the window shows changes nothing but ends too.
    Program third(x);
    third.shareStoreWith(first);
    QVERIFY(third.start());
    QVERIFY(handsOver(third));
    QCOMPARE(x.visibleWindowsOf(first.pid()).count(window), 1);

    // Hidden again, the window comes back at the next launch.
    x.click(x.closeButtonOf(window), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!x.visibleWindowsOf(first.pid()).contains(window), TestBudget::ms());
    Program fourth(x);
    fourth.shareStoreWith(first);
    QVERIFY(fourth.start());
    QVERIFY(handsOver(fourth));
    QTRY_VERIFY_WITH_TIMEOUT(x.visibleWindowsOf(first.pid()).contains(window), TestBudget::ms());
    QVERIFY(isRunning(first));
}

void TestProgramInstance::leftoverSocketDoesNotBlock()
{
    Program killed(x);
    QVERIFY(killed.start());
    QVERIFY(x.waitForTrayIcon(killed.pid(), TestBudget::ms()));
    QCOMPARE(sockets(killed).size(), 1);
    killed.process.kill();
    QVERIFY(killed.process.waitForFinished(TestBudget::ms()));
    QCOMPARE(sockets(killed).size(), 1); // a crash cleans up nothing

    Program next(x);
    next.shareStoreWith(killed);
    QVERIFY(next.start());
    QVERIFY2(x.waitForTrayIcon(next.pid(), TestBudget::ms()), qPrintable(next.debugLines().join(QLatin1Char('\n'))));
    QVERIFY(isRunning(next));

    // It has taken the socket over: the launch after it hands over to it.
    Program later(x);
    later.shareStoreWith(killed);
    QVERIFY(later.start());
    QVERIFY(handsOver(later));
    QVERIFY(x.waitForWindow(next.pid(), WindowTitle, TestBudget::ms()));

    // SIGKILL ends the program where it stands, as a crash does: its socket
    // stays behind, and the start lock is long gone ...
    const QStringList listening = sockets(next);
    QCOMPARE(listening.size(), 1);
    next.process.kill();
    QVERIFY(next.process.waitForFinished(TestBudget::ms()));
    QCOMPARE(sockets(next), listening);

    // ... and the next start takes the socket over all the same.
    Program afterKill(x);
    afterKill.shareStoreWith(killed);
    QVERIFY(afterKill.start());
    const quint64 icon = x.waitForTrayIcon(afterKill.pid(), TestBudget::ms());
    QVERIFY2(icon, qPrintable(afterKill.debugLines().join(QLatin1Char('\n'))));
    QCOMPARE(sockets(afterKill), listening);

    // Quit from the tray menu ends it with status 0 and removes the socket,
    // leaving nothing of the program's in the runtime folder ...
    QVERIFY(x.chooseFromTrayMenu(afterKill.pid(), icon, 0));
    QVERIFY(afterKill.process.waitForFinished(TestBudget::ms()));
    QCOMPARE(afterKill.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(afterKill.process.exitCode(), 0);
    QCOMPARE(sockets(afterKill), QStringList());

    // ... so the next start is the first one at once, and listens again.
    Program afterQuit(x);
    afterQuit.shareStoreWith(killed);
    QVERIFY(afterQuit.start());
    QVERIFY2(x.waitForTrayIcon(afterQuit.pid(), TestBudget::ms()),
             qPrintable(afterQuit.debugLines().join(QLatin1Char('\n'))));
    QCOMPARE(sockets(afterQuit), listening);
}

void TestProgramInstance::simultaneousLaunchesEndWithOne()
{
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<Program>> launches;
        for (int i = 0; i < 3; ++i) {
            launches.push_back(std::make_unique<Program>(x));
            if (i > 0)
                launches.back()->shareStoreWith(*launches.front());
        }
        for (auto &launch : launches)
            launch->process.start(QStringLiteral(CORVANE_PROGRAM), {});
        int ended = 0;
        QDeadlineTimer deadline(TestBudget::ms());
        while (ended < 2 && !deadline.hasExpired()) {
            ended = 0;
            for (auto &launch : launches)
                ended += launch->process.state() == QProcess::NotRunning ? 1 : 0;
            QTest::qWait(50);
        }
        QCOMPARE(ended, 2);
        QTest::qWait(300);
        for (auto &launch : launches) {
            if (launch->process.state() == QProcess::NotRunning) {
                QCOMPARE(launch->process.exitStatus(), QProcess::NormalExit);
                QCOMPARE(launch->process.exitCode(), 0);
            } else {
                QVERIFY(x.waitForTrayIcon(launch->pid(), TestBudget::ms()));
            }
        }
    }
}

void TestProgramInstance::ownStoresRunSideBySide()
{
    // Same user, same runtime folder, two settings stores: two programs.
    Program a(x);
    Program b(x);
    b.shareRuntimeWith(a);
    QVERIFY(a.start());
    QVERIFY(b.start());
    QVERIFY(x.waitForTrayIcon(a.pid(), TestBudget::ms()));
    QVERIFY(x.waitForTrayIcon(b.pid(), TestBudget::ms()));
    QTest::qWait(500);
    QVERIFY(isRunning(a));
    QVERIFY(isRunning(b));
    QCOMPARE(sockets(a).size(), 2);
}

void TestProgramInstance::hungProgramIsNotTakenOver()
{
    // The running program is stopped (hung): it holds the socket, the
    // kernel takes the connection, and nothing answers. The next launch
    // says so in a box, which the user sees, and ends without taking over.
    Program hung(x);
    QVERIFY(hung.start());
    QVERIFY(x.waitForTrayIcon(hung.pid(), TestBudget::ms()));
    const QStringList listening = sockets(hung);
    QCOMPARE(listening.size(), 1);
    QCOMPARE(::kill(pid_t(hung.pid()), SIGSTOP), 0);

    Program next(x);
    next.shareStoreWith(hung);
    QVERIFY(next.start());
    const quint64 box = x.waitForWindow(next.pid(), QStringLiteral("Corvane Control"), TestBudget::ms());
    QVERIFY2(box, qPrintable(next.debugLines().join(QLatin1Char('\n'))));
    QVERIFY(x.screenshot(artifact(QStringLiteral("second-launch-no-answer.png"))));
    QTest::qWait(500);
    QVERIFY(isRunning(next)); // until the user has read it
    x.click(x.closeButtonOf(box), 1);
    QVERIFY(next.process.waitForFinished(TestBudget::ms()));
    QCOMPARE(next.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(next.process.exitCode(), 1);
    QCOMPARE(sockets(hung), listening);

    // Woken again, the first program still answers the launch after.
    QCOMPARE(::kill(pid_t(hung.pid()), SIGCONT), 0);
    Program later(x);
    later.shareStoreWith(hung);
    QVERIFY(later.start());
    QVERIFY(handsOver(later));
    QVERIFY(x.waitForWindow(hung.pid(), WindowTitle, TestBudget::ms()));
}

void TestProgramInstance::withoutPrivateRuntimeFolder()
{
    // A runtime folder that others may enter: the program runs without the
    // guard, says so once, and leaves no socket there or in /tmp.
    Program program(x);
    QProcessEnvironment env = program.process.processEnvironment();
    const QString open = program.dir.filePath(QStringLiteral("open"));
    QVERIFY(QDir().mkpath(open));
    QCOMPARE(::chmod(QFile::encodeName(open).constData(), 0755), 0);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), open);
    program.process.setProcessEnvironment(env);
    const QStringList inTmpBefore = QDir::temp().entryList({QStringLiteral("corvane-control-*")}, QDir::System | QDir::Files);
    QVERIFY(program.start());
    QVERIFY(x.waitForTrayIcon(program.pid(), TestBudget::ms()));
    QTRY_VERIFY_WITH_TIMEOUT(!program.debugLines().filter(QStringLiteral("without its check")).isEmpty(),
                             TestBudget::ms());
    QCOMPARE(program.debugLines().filter(QStringLiteral("without its check for a second start")).size(), 1);
    QVERIFY(QDir(open).entryList({QStringLiteral("corvane-control-*")}, QDir::System | QDir::Files).isEmpty());
    QCOMPARE(QDir::temp().entryList({QStringLiteral("corvane-control-*")}, QDir::System | QDir::Files), inTmpBefore);
    QVERIFY(isRunning(program));
}

QTEST_GUILESS_MAIN(TestProgramInstance)
#include "tst_programinstance.moc"

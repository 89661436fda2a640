// The termination signals on the event loop, and their handler on a thread
// other than the one that tears the object down (Qt's D-Bus thread takes
// them as readily as the main thread): a handler caught between reading the
// write end and writing to it must not write into a descriptor opened once
// the object is gone.

#include "desktop/terminationsignals.h"

#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// The thread whose next write is held, and whether it is held now.
std::atomic<pid_t> g_holdWriteOf{0};
std::atomic<bool> g_held{false};
std::atomic<bool> g_reopened{false};

extern "C" void ignoreSignal(int) {}

// The lowest descriptor number that is free now.
int lowestFree()
{
    const int fd = ::fcntl(0, F_DUPFD, 0);
    ::close(fd);
    return fd;
}
} // namespace

// Every write of this process comes here (the handler's among them). The
// held one waits for the test to have reopened the descriptors, for 300 ms
// at most: a teardown that waits for the handler never lets that happen.
extern "C" ssize_t write(int fd, const void *buffer, size_t size)
{
    if (g_holdWriteOf.load() == ::gettid()) {
        g_holdWriteOf = 0;
        g_held = true;
        for (int ms = 0; ms < 300 && !g_reopened.load(); ++ms)
            ::usleep(1000);
    }
    return ::syscall(SYS_write, fd, buffer, size);
}

class TestTerminationSignals : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signalReachesTheEventLoop();
    void lateHandlerOnAnotherThread();
};

void TestTerminationSignals::initTestCase()
{
    // A handler of the test's own is what the object takes over and gives
    // back: a SIGTERM after the object is gone does not end the test.
    struct sigaction action = {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        QVERIFY(::sigaction(number, &action, nullptr) == 0);
}

void TestTerminationSignals::signalReachesTheEventLoop()
{
    TerminationSignals termination;
    QSignalSpy received(&termination, &TerminationSignals::received);
    // From another thread, as a signal to the process may be delivered.
    std::thread([] { ::raise(SIGHUP); }).join();
    QVERIFY(received.wait(5000));
    QCOMPARE(received.first().first().toInt(), SIGHUP);
}

void TestTerminationSignals::lateHandlerOnAnotherThread()
{
    const int pairFrom = lowestFree();
    auto *termination = new TerminationSignals;
    std::thread other([] {
        g_holdWriteOf = ::gettid();
        ::pthread_kill(::pthread_self(), SIGTERM); // handled on this thread
    });
    QTRY_VERIFY_WITH_TIMEOUT(g_held.load(), 5000);
    // The handler holds the write end it read; the object goes, and the
    // same numbers are taken again by a pipe.
    delete termination;
    int ends[2];
    QCOMPARE(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    g_reopened = true;
    other.join();
    QCOMPARE(ends[0], pairFrom);
    QCOMPARE(ends[1], pairFrom + 1);
    char byte = 0;
    const ssize_t read = ::read(ends[0], &byte, 1);
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    QVERIFY2(read < 0 && error == EAGAIN, "the late handler wrote into the new pipe");
}

QTEST_GUILESS_MAIN(TestTerminationSignals)
#include "tst_terminationsignals.moc"

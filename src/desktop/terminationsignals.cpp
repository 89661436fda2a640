#include "desktop/terminationsignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <iterator>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int Signals[] = {SIGTERM, SIGINT, SIGHUP};

// The read end for the notifier and the write end for the handler; -1 while
// no object is there. The handler may run on any thread that does not block
// the signal (Qt's D-Bus thread among them), so the teardown can meet a
// handler that has loaded the write end and not yet written: the write end
// is reset first, then the teardown waits until no handler is inside, and
// only then closes it. A handler that loads the reset end does nothing, so
// no signal ever writes into a descriptor opened after the pair closes.
// The atomics are lock-free, so async-signal-safe, and sequentially
// consistent: a handler that saw the open end had entered before the reset.
int g_readEnd = -1;
std::atomic<int> g_writeEnd{-1};
std::atomic<int> g_handlersInside{0};
static_assert(std::atomic<int>::is_always_lock_free);

// What each signal did before the object took it over.
struct sigaction g_previous[std::size(Signals)];
bool g_taken[std::size(Signals)] = {};

extern "C" void onTerminationSignal(int number)
{
    // Only async-signal-safe calls here: one byte, and errno as it was. A
    // full pipe already holds a signal the event loop has yet to read.
    const int saved = errno;
    g_handlersInside.fetch_add(1);
    const unsigned char byte = static_cast<unsigned char>(number);
    const int fd = g_writeEnd.load();
    if (fd >= 0)
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    g_handlersInside.fetch_sub(1);
    errno = saved;
}
} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
    if (g_readEnd >= 0)
        return; // another object has them
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        return;
    g_readEnd = ends[0];
    g_writeEnd.store(ends[1]);
    m_notifier = new QSocketNotifier(g_readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls go on: the event loop and Qt's reads retry.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(Signals); ++i) {
        // A signal that the program was started with ignored stays so, as
        // Unix programs keep it: nohup ignores SIGHUP, and a shell starts
        // a command with `&` (no job control) with SIGINT ignored.
        g_taken[i] = ::sigaction(Signals[i], nullptr, &g_previous[i]) == 0 &&
                     g_previous[i].sa_handler != SIG_IGN && ::sigaction(Signals[i], &action, nullptr) == 0;
    }
}

TerminationSignals::~TerminationSignals()
{
    if (!m_notifier)
        return;
    for (size_t i = 0; i < std::size(Signals); ++i)
        if (std::exchange(g_taken[i], false))
            ::sigaction(Signals[i], &g_previous[i], nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    const int writeEnd = g_writeEnd.exchange(-1);
    // A handler inside on another thread is one write from leaving (the
    // pair is non-blocking); one on this thread has left before this runs.
    while (g_handlersInside.load() != 0)
        std::this_thread::yield();
    ::close(writeEnd);
    ::close(std::exchange(g_readEnd, -1));
}

void TerminationSignals::readPipe()
{
    unsigned char byte = 0;
    while (::read(g_readEnd, &byte, 1) == 1)
        emit received(int(byte));
}

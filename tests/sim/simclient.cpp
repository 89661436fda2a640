/*
 * Drives a simulated device in another process over a Unix SOCK_SEQPACKET socket. A calling thread
 * sends a numbered request and sleeps on a condition variable, while a reader thread takes in each
 * incoming message, files replies under their sequence number and queues write and stream events
 * until the test takes them. Both sides meet in the state guarded by one mutex, and the loss of
 * the connection wakes the waiters too. connectTo() has to succeed before a request can be sent,
 * and disconnectFromSim() joins the reader before the socket is closed.
 */
#include "simclient.h"
#include "budget.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

using namespace SimProto;

struct SimDeviceClient::Private {
    // Changed only while no reader thread runs: set before the thread starts and put back to -1
    // after it is joined, so readLoop() can use it without the mutex.
    int fd = -1;
    std::thread reader;
    std::mutex sendMutex;  // one request on the wire at a time

    mutable std::mutex mutex;  // everything below
    std::condition_variable changed;
    bool connected = false;
    uint32_t nextSeq = 0;
    std::set<uint32_t> waiting;                       // seqs of open requests
    std::map<uint32_t, std::vector<uint8_t>> replies; // payloads by seq
    std::deque<Write> writes;
    std::deque<StreamResult> streamResults;
    QString lastError;
    int replyTimeoutMs = TestBudget::ms();
    qint64 pid = 0;

    void readLoop();
    // Takes the mutex itself, so code that already holds it must assign lastError directly;
    // locking a std::mutex twice from one thread is undefined.
    void setError(const QString &text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lastError = text;
    }
    // Sends a request and waits for its reply. On success the status is in
    // *status and what follows ReplyHead in *extra.
    bool request(MsgType type, const void *payload, size_t length, int32_t *status,
                 std::vector<uint8_t> *extra = nullptr);
    // request() that also expects status 0.
    bool command(MsgType type, const void *payload = nullptr, size_t length = 0,
                 std::vector<uint8_t> *extra = nullptr);
};

// Body of the reader thread. The socket keeps message boundaries, so one recv() yields one whole
// message and no reassembly is needed. A message that does not unpack is skipped without ending
// the connection.
void SimDeviceClient::Private::readLoop()
{
    std::vector<uint8_t> buf(kMaxMessage + 64);
    for (;;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the program closed the socket or we shut it down

        Header header{};
        const uint8_t *payload = nullptr;
        if (!unpack(buf.data(), size_t(n), &header, &payload))
            continue;

        std::lock_guard<std::mutex> lock(mutex);
        switch (MsgType(header.type)) {
        case MsgType::Reply:
            // Replies to requests that already timed out are not kept.
            if (waiting.count(header.seq))
                replies[header.seq].assign(payload, payload + header.length);
            break;
        case MsgType::WriteEvent: {
            WriteEventHead head{};
            // The carried bytes follow the head, so their count is checked against the payload
            // size before they are copied. The break only leaves the switch, dropping this one
            // event.
            if (!readAt(payload, header.length, 0, &head) ||
                sizeof head + head.carried > header.length)
                break;
            Write w;
            w.bytes = QByteArray(reinterpret_cast<const char *>(payload + sizeof head),
                                 int(head.carried));
            // The length given to hid_write may exceed what was carried: a 5000 byte write cut to
            // 4096 gives bytes.size() 4096 and length 5000.
            w.length = int(head.length);
            w.timestampNs = qint64(head.timestampNs);
            w.index = head.index;
            writes.push_back(w);
            break;
        }
        case MsgType::StreamDoneEvent: {
            StreamDone done{};
            if (!readAt(payload, header.length, 0, &done))
                break;
            StreamResult r;
            r.valid = true;
            r.requested = done.requested;
            r.generated = done.generated;
            r.queued = done.queued;
            r.dropped = done.dropped;
            r.startNs = qint64(done.startNs);
            r.endNs = qint64(done.endNs);
            r.stopped = done.stopped != 0;
            r.lateUs = done.lateUs;
            streamResults.push_back(r);
            break;
        }
        default:
            break;
        }
        // Waiters for replies, writes and stream results share this condition variable, so all are
        // woken and each checks its own predicate.
        changed.notify_all();
    }

    // Without this wake-up, a thread waiting for a reply or event would sleep out its full timeout
    // after the connection ended. The descriptor stays open here; disconnectFromSim() closes it.
    std::lock_guard<std::mutex> lock(mutex);
    connected = false;
    changed.notify_all();
}

// Registers a sequence number, sends, then sleeps until the reader files the matching reply, the
// connection ends or the timeout passes. The state mutex is released during the send so that the
// reader can keep draining the socket meanwhile.
bool SimDeviceClient::Private::request(MsgType type, const void *payload, size_t length,
                                       int32_t *status, std::vector<uint8_t> *extra)
{
    uint32_t seq;
    int timeoutMs;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!connected) {
            lastError = QStringLiteral("not connected");
            return false;
        }
        // The counter wraps: after 4294967295 the increment gives 0, which is skipped, and the
        // request gets 1.
        seq = ++nextSeq;
        if (seq == 0)
            seq = ++nextSeq;  // 0 marks events
        // Must happen before the send. The reply can arrive before this thread starts waiting, and
        // the reader discards replies whose number is not in this set.
        waiting.insert(seq);
        timeoutMs = replyTimeoutMs;
    }

    const std::vector<uint8_t> msg = pack(type, seq, payload, length);
    bool sent;
    int sendErrno = 0;
    {
        // SO_SNDTIMEO bounds this if the program stops reading.
        std::lock_guard<std::mutex> lock(sendMutex);
        // A sequenced-packet send passes on the whole message or fails, so there is no partial
        // send to resume. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
        // SIGPIPE that would kill the test process.
        sent = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size());
        sendErrno = errno;
    }

    std::unique_lock<std::mutex> lock(mutex);
    bool answered = false;
    if (sent) {
        answered = changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return replies.count(seq) || !connected;
        });
        // The wait also ends on disconnection, so the reply itself is looked for. One that arrived
        // just before the connection closed still counts.
        answered = answered && replies.count(seq);
    }
    // Done under the same lock as the check above, so a reply arriving later finds no open request
    // and cannot pile up in the map.
    waiting.erase(seq);
    if (!answered) {
        lastError = !sent ? QStringLiteral("send failed: %1").arg(QString::fromLocal8Bit(std::strerror(sendErrno)))
                  : !connected ? QStringLiteral("connection closed")
                               : QStringLiteral("no reply within %1 ms").arg(timeoutMs);
        replies.erase(seq);
        return false;
    }

    const std::vector<uint8_t> reply = std::move(replies[seq]);
    replies.erase(seq);
    ReplyHead head{};
    if (!readAt(reply.data(), reply.size(), 0, &head)) {
        lastError = QStringLiteral("malformed reply");
        return false;
    }
    *status = head.status;
    if (extra)
        extra->assign(reply.begin() + sizeof head, reply.end());
    // A successful request leaves no error text behind; connectTo() relies on this to tell a
    // failed request from an unsuitable handshake reply.
    lastError.clear();
    return true;
}

bool SimDeviceClient::Private::command(MsgType type, const void *payload, size_t length,
                                       std::vector<uint8_t> *extra)
{
    int32_t status = 0;
    if (!request(type, payload, length, &status, extra))
        return false;
    if (status != 0) {
        // A refusal carries a negated errno value: status -22 is reported with the text for error
        // 22, EINVAL on Linux.
        setError(QStringLiteral("refused: %1").arg(QString::fromLocal8Bit(std::strerror(-status))));
        return false;
    }
    return true;
}

SimDeviceClient::SimDeviceClient()
    : d(new Private)
{
}

// The reader uses the private state, so it must be joined before that is freed; destroying a
// joinable std::thread would also terminate the process.
SimDeviceClient::~SimDeviceClient()
{
    disconnectFromSim();
}

bool SimDeviceClient::connectTo(const QString &socketPath, int timeoutMs)
{
    disconnectFromSim();

    const QByteArray path = socketPath.toLocal8Bit();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte is kept for the terminating zero, which the zeroed address already supplies. With
    // the 108 byte sun_path of Linux, the longest accepted path is 107 bytes.
    if (path.isEmpty() || size_t(path.size()) >= sizeof addr.sun_path) {
        d->setError(QStringLiteral("bad socket path: %1").arg(socketPath));
        return false;
    }
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));

    // The program creates the socket on its first hid_* call, and a file
    // left by an earlier run refuses connections until then: keep trying.
    const qint64 deadline = monotonicNs() + qint64(qMax(0, timeoutMs)) * 1000000;
    int fd = -1;
    for (;;) {
        // Each attempt uses a new socket, since the state of one whose connect() failed is not
        // portable to rely on.
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            d->setError(QStringLiteral("socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
            return false;
        }
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            break;
        const int err = errno;
        ::close(fd);
        fd = -1;
        // Only errors that can pass while the program starts are retried; others, such as EACCES,
        // fail at once. The deadline is checked after an attempt, so a timeout of 0 still tries
        // once.
        if ((err != ENOENT && err != ECONNREFUSED && err != EAGAIN) || monotonicNs() >= deadline) {
            d->setError(QStringLiteral("cannot connect to %1: %2")
                            .arg(socketPath, QString::fromLocal8Bit(std::strerror(err))));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    int replyTimeoutMs;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        replyTimeoutMs = d->replyTimeoutMs;
    }
    // A timeout of 2500 ms becomes 2 s and 500000 us. The limit is fixed for this connection; a
    // later setReplyTimeoutMs() alters only the wait for replies until the next connect.
    timeval tv{};
    tv.tv_sec = replyTimeoutMs / 1000;
    tv.tv_usec = (replyTimeoutMs % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    d->fd = fd;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // Set before the reader starts: if the program hung up at once, setting it afterwards
        // would overwrite the reader's false. Clearing the queues here also means events of an
        // earlier connection stay available until a new one is made.
        d->connected = true;
        d->writes.clear();
        d->streamResults.clear();
    }
    d->reader = std::thread([this] { d->readLoop(); });

    std::vector<uint8_t> extra;
    HelloReply hello{};
    if (!d->command(MsgType::Hello, nullptr, 0, &extra) ||
        !readAt(extra.data(), extra.size(), 0, &hello) || hello.version != kVersion) {
        // An empty error text means that the request itself succeeded but the reply was too short
        // or had another protocol version.
        const QString why = lastError().isEmpty() ? QStringLiteral("handshake failed") : lastError();
        disconnectFromSim();
        d->setError(why);
        return false;
    }
    std::lock_guard<std::mutex> lock(d->mutex);
    d->pid = qint64(hello.pid);
    return true;
}

void SimDeviceClient::disconnectFromSim()
{
    // Tests the descriptor rather than the connected flag, because after the program hangs up the
    // flag is false while the thread and socket still need cleaning up.
    if (d->fd < 0)
        return;
    ::shutdown(d->fd, SHUT_RDWR);  // wakes the reader thread
    // Joined without holding the mutex, which the reader needs in order to finish, and before the
    // close, so that it cannot read from a reused descriptor number.
    if (d->reader.joinable())
        d->reader.join();
    ::close(d->fd);
    d->fd = -1;
    std::lock_guard<std::mutex> lock(d->mutex);
    d->connected = false;
    d->pid = 0;
}

bool SimDeviceClient::isConnected() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->connected;
}

qint64 SimDeviceClient::simPid() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->pid;
}

bool SimDeviceClient::attach()
{
    return d->command(MsgType::Attach);
}

bool SimDeviceClient::detach()
{
    return d->command(MsgType::Detach);
}

bool SimDeviceClient::setOpenable(bool openable)
{
    const uint32_t value = openable ? 1 : 0;
    return d->command(MsgType::SetOpenable, &value, sizeof value);
}

bool SimDeviceClient::push(const QByteArray &report)
{
    std::vector<uint8_t> extra;
    uint32_t queued = 0;
    if (!d->command(MsgType::Push, report.constData(), size_t(report.size()), &extra) ||
        !readAt(extra.data(), extra.size(), 0, &queued))
        return false;
    // A zero here returns false with lastError() empty, whereas a refused or unanswered request
    // leaves its reason there.
    return queued != 0;
}

bool SimDeviceClient::stream(quint32 count, quint32 ratePerSecond, int reportLength,
                             quint32 firstSequence)
{
    // Negative lengths become 0; converted directly, -1 would turn into 4294967295.
    const StreamRequest request{count, ratePerSecond, uint32_t(qMax(0, reportLength)),
                                firstSequence};
    return d->command(MsgType::Stream, &request, sizeof request);
}

bool SimDeviceClient::stopStream()
{
    return d->command(MsgType::StopStream);
}

// Results are handed out oldest first, one per call, and a run that ended before the call is
// returned at once. If two runs have ended, the first call gets the earlier one, which is consumed
// even when result is null.
bool SimDeviceClient::waitForStreamDone(int timeoutMs, StreamResult *result)
{
    std::unique_lock<std::mutex> lock(d->mutex);
    const bool done = d->changed.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)), [&] {
        return !d->streamResults.empty() || !d->connected;
    });
    if (!done || d->streamResults.empty()) {
        d->lastError = d->connected ? QStringLiteral("stream still running after %1 ms").arg(timeoutMs)
                                    : QStringLiteral("connection closed");
        return false;
    }
    if (result)
        *result = d->streamResults.front();
    d->streamResults.pop_front();
    return true;
}

bool SimDeviceClient::setWriteDelayUs(int us)
{
    const int32_t value = us;
    return d->command(MsgType::SetWriteDelay, &value, sizeof value);
}

SimDeviceClient::Stats SimDeviceClient::stats()
{
    Stats s;
    std::vector<uint8_t> extra;
    SimCounters counters{};
    if (d->command(MsgType::Stats, nullptr, 0, &extra) &&
        readAt(extra.data(), extra.size(), 0, &counters)) {
        // Assigns only the base part, leaving the valid flag to be set separately.
        static_cast<SimCounters &>(s) = counters;
        s.valid = true;
    }
    return s;
}

bool SimDeviceClient::resetCounters()
{
    return d->command(MsgType::ResetCounters);
}

bool SimDeviceClient::waitForWrites(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(d->mutex);
    const size_t want = size_t(qMax(0, count));
    // Stop early if the program goes away: no more writes can come.
    d->changed.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)), [&] {
        return d->writes.size() >= want || !d->connected;
    });
    // Judged by the queue, not by how the wait ended: with 3 wanted, a program that exits after 2
    // writes gives false, after 3 gives true. Nothing is taken from the queue, and lastError() is
    // not set.
    return d->writes.size() >= want;
}

QList<SimDeviceClient::Write> SimDeviceClient::takeWrites()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    QList<Write> out;
    out.reserve(int(d->writes.size()));
    // Moving and clearing under one lock ensures that a write arriving meanwhile is neither lost
    // nor returned twice.
    for (Write &w : d->writes)
        out.append(std::move(w));
    d->writes.clear();
    return out;
}

int SimDeviceClient::writesAvailable() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return int(d->writes.size());
}

void SimDeviceClient::setReplyTimeoutMs(int ms)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // At least 1 ms, because connectTo() also uses this for SO_SNDTIMEO, where zero means no
    // limit.
    d->replyTimeoutMs = qMax(1, ms);
}

QString SimDeviceClient::lastError() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->lastError;
}

SimDeviceClient::StreamStamp SimDeviceClient::decodeStreamReport(const QByteArray &report,
                                                                 qint64 nowNs)
{
    StreamStamp stamp;
    uint32_t sequence = 0;
    uint64_t stampUs = 0;
    if (!SimProto::decodeStreamReport(reinterpret_cast<const uint8_t *>(report.constData()),
                                      size_t(report.size()), &sequence, &stampUs))
        return stamp;
    // The stamp is expanded relative to this reading, so a caller's value must come from the same
    // monotonic clock. Negative values are replaced as well as 0.
    if (nowNs <= 0)
        nowNs = monotonicNs();
    stamp.valid = true;
    stamp.sequence = sequence;
    stamp.queuedNs = qint64(expandStamp(stampUs, uint64_t(nowNs)));
    return stamp;
}

// CLOCK_MONOTONIC is shared by processes on one machine, so these readings can be compared with
// the program's timestamps, and wall-clock changes do not disturb deadlines. 12 s and 345 ns give
// 12000000345.
qint64 SimDeviceClient::monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

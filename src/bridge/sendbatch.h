#ifndef CORVANE_SENDBATCH_H
#define CORVANE_SENDBATCH_H

#include <QByteArray>
#include <QHostAddress>

#include <netinet/in.h>
#include <sys/socket.h>

// All sends of one Datagram, made with as few system calls as the kernel
// allows: the destinations are gathered, then sendmmsg sends them in one
// call on the socket's descriptor (one call per Capacity destinations). A
// send that fails is passed over and the rest go on, in order, as they
// would one by one; no send is repeated and none is reported.
class SendBatch
{
public:
    using SendMany = int (*)(int fd, mmsghdr *messages, unsigned int count, int flags);
    // 85 clients on three ports in one call.
    static constexpr int Capacity = 256;

    // `family` is the socket's: AF_INET6 (dual-stack, IPv4 destinations
    // as IPv4-mapped addresses) or AF_INET (IPv6 destinations are passed
    // over). `datagram` must outlive the batch.
    SendBatch(int fd, int family, const QByteArray &datagram, SendMany sendMany = ::sendmmsg);
    ~SendBatch() { flush(); }
    SendBatch(const SendBatch &) = delete;
    SendBatch &operator=(const SendBatch &) = delete;

    void add(const QHostAddress &host, quint16 port);
    // Sends what has been added so far.
    void flush();
    int pending() const { return m_count; }

private:
    union Destination {
        sockaddr_in v4;
        sockaddr_in6 v6;
    };

    int m_fd;
    int m_family;
    SendMany m_sendMany;
    iovec m_data;
    int m_count = 0;
    Destination m_to[Capacity];
    mmsghdr m_messages[Capacity];
};

#endif // CORVANE_SENDBATCH_H

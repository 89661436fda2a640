#ifndef CORVANE_SENDBATCH_H
#define CORVANE_SENDBATCH_H

#include "bridge/replypath.h"

#include <QByteArray>
#include <QHostAddress>

#include <netinet/in.h>
#include <sys/socket.h>

// All sends of one Datagram, made with as few system calls as the kernel
// allows: the destinations are gathered, then sendmmsg sends them in one
// call on the socket's descriptor (one call per Capacity destinations). A
// send that fails is passed over and the rest go on, in order, as they
// would one by one; none is reported. Only a send whose source address the
// kernel refuses is made again, from the kernel's choice of address.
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

    // A send to host:port, from the local address of `from` when it names
    // one (IP_PKTINFO or IPV6_PKTINFO), from the address the kernel chooses
    // otherwise; through `from`'s interface when it says so.
    void add(const QHostAddress &host, quint16 port, const ReplyPath &from = {});
    // Sends what has been added so far.
    void flush();
    int pending() const { return m_count; }

private:
    union Destination {
        sockaddr_in v4;
        sockaddr_in6 v6;
    };
    // Room for one control message: the larger of the two pktinfos.
    union Control {
        char ipv4[CMSG_SPACE(sizeof(in_pktinfo))];
        char ipv6[CMSG_SPACE(sizeof(in6_pktinfo))];
        cmsghdr align;
    };

    void addSource(msghdr &header, union Control &control, const ReplyPath &from, bool toIPv4) const;

    int m_fd;
    int m_family;
    SendMany m_sendMany;
    iovec m_data;
    int m_count = 0;
    Destination m_to[Capacity];
    Control m_control[Capacity];
    mmsghdr m_messages[Capacity];
};

#endif // CORVANE_SENDBATCH_H

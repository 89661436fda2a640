#ifndef CORVANE_SENDBATCH_H
#define CORVANE_SENDBATCH_H

#include "bridge/replypath.h"

class LinkSockets;

#include <QByteArray>
#include <QHostAddress>

#include <netinet/in.h>
#include <sys/socket.h>

// All sends of one Datagram, made with as few system calls as the kernel
// allows: the destinations are gathered, then sendmmsg sends them in one
// call on the socket's descriptor (one call per Capacity destinations). A
// send that fails is passed over and the rest go on, in order, as they
// would one by one; none is reported. Only a send whose source address the
// kernel refuses is made again, from the kernel's choice of address, on
// the socket's descriptor.
// Sends whose path goes by a link socket (see LinkSockets) are made on
// that socket's descriptor, each descriptor's in one call of their own.
class SendBatch
{
public:
    using SendMany = int (*)(int fd, mmsghdr *messages, unsigned int count, int flags);
    // 85 clients on three ports in one call.
    static constexpr int Capacity = 256;

    // `family` is the socket's: AF_INET6 (dual-stack, IPv4 destinations
    // as IPv4-mapped addresses) or AF_INET (IPv6 destinations are passed
    // over). `datagram` must outlive the batch; so must `links`, where the
    // sockets bound to an interface come from (none: all leave by `fd`).
    SendBatch(int fd, int family, const QByteArray &datagram, LinkSockets *links = nullptr,
              SendMany sendMany = ::sendmmsg);
    ~SendBatch() { flush(); }
    SendBatch(const SendBatch &) = delete;
    SendBatch &operator=(const SendBatch &) = delete;

    // A send to host:port, from the local address of `from` when it names
    // one (IP_PKTINFO or IPV6_PKTINFO), from the address the kernel chooses
    // otherwise; through `from`'s interface when it says so, by its link
    // socket when it says so and one can be made.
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

    void addSource(msghdr &header, union Control &control, const ReplyPath &from, bool toIPv4,
                   bool byLink) const;
    // Sends `count` messages on `fd`, passing over those that fail.
    void send(int fd, mmsghdr *messages, unsigned count);

    int m_fd;
    int m_family;
    LinkSockets *m_links;
    SendMany m_sendMany;
    bool m_onOthers = false; // some message goes by a link socket
    iovec m_data;
    int m_count = 0;
    Destination m_to[Capacity];
    Control m_control[Capacity];
    mmsghdr m_messages[Capacity];
    int m_fds[Capacity];
    // One descriptor's messages, gathered from m_messages.
    mmsghdr m_gathered[Capacity];
};

#endif // CORVANE_SENDBATCH_H

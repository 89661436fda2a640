#include "bridge/sendbatch.h"
#include "bridge/linksockets.h"
#include "bridge/scope.h"

#include <cerrno>
#include <cstring>

SendBatch::SendBatch(int fd, int family, const QByteArray &datagram, LinkSockets *links, SendMany sendMany)
    : m_fd(fd), m_family(family), m_links(links), m_sendMany(sendMany)
{
    m_data.iov_base = const_cast<char *>(datagram.constData());
    m_data.iov_len = size_t(datagram.size());
}

void SendBatch::add(const QHostAddress &host, quint16 port, const ReplyPath &from)
{
    Destination &to = m_to[m_count];
    socklen_t length = 0;
    bool isV4Destination = false;
    host.toIPv4Address(&isV4Destination);
    if (m_family == AF_INET6) {
        // IPv4 addresses come out IPv4-mapped.
        const Q_IPV6ADDR address = host.toIPv6Address();
        to.v6 = sockaddr_in6{};
        to.v6.sin6_family = AF_INET6;
        to.v6.sin6_port = htons(port);
        std::memcpy(&to.v6.sin6_addr, address.c, sizeof address.c);
        // The client table keeps a scope as its interface's number, so
        // this asks the kernel nothing.
        to.v6.sin6_scope_id = Scope::index(host.scopeId());
        length = sizeof to.v6;
    } else {
        bool isV4 = false;
        const quint32 address = host.toIPv4Address(&isV4);
        if (!isV4)
            return; // an IPv4 socket cannot reach it
        to.v4 = sockaddr_in{};
        to.v4.sin_family = AF_INET;
        to.v4.sin_port = htons(port);
        to.v4.sin_addr.s_addr = htonl(address);
        length = sizeof to.v4;
    }
    mmsghdr &message = m_messages[m_count];
    message = mmsghdr{};
    message.msg_hdr.msg_name = &to;
    message.msg_hdr.msg_namelen = length;
    message.msg_hdr.msg_iov = &m_data;
    message.msg_hdr.msg_iovlen = 1;
    int fd = m_fd;
    if (from.byLinkSocket && !isV4Destination && m_family == AF_INET6 && m_links) {
        const int link = m_links->socketFor(m_fd, from.interfaceIndex);
        if (link >= 0) {
            fd = link;
            m_onOthers = true;
        }
    }
    m_fds[m_count] = fd;
    addSource(message.msg_hdr, m_control[m_count], from, isV4Destination, fd != m_fd);
    if (++m_count == Capacity)
        flush();
}

namespace {
// One control message of this level and type carrying `info`, the only one
// of `header`, written into `control`.
template <typename Info>
void putControl(msghdr &header, void *control, int level, int type, const Info &info)
{
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(sizeof info);
    cmsghdr *cmsg = CMSG_FIRSTHDR(&header);
    std::memset(cmsg, 0, CMSG_SPACE(sizeof info));
    cmsg->cmsg_level = level;
    cmsg->cmsg_type = type;
    cmsg->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(cmsg), &info, sizeof info);
}
} // namespace

void SendBatch::addSource(msghdr &header, Control &control, const ReplyPath &from, bool toIPv4, bool byLink) const
{
    // The source address, and for an on-link client the interface its
    // datagrams came in on; otherwise the route chooses the interface (a
    // link-local destination names its own in its scope).
    const unsigned through = from.throughArrival && from.interfaceIndex > 0 ? unsigned(from.interfaceIndex) : 0;
    if (from.local.isNull() && !through)
        return;
    if (m_family == AF_INET6) {
        // A dual-stack socket takes IPV6_PKTINFO for IPv4 destinations too,
        // with the source IPv4-mapped: any other source is EINVAL there, so
        // "no source" is ::ffff:0.0.0.0 for them.
        in6_pktinfo info{};
        if (!from.local.isNull()) {
            const Q_IPV6ADDR local = from.local.toIPv6Address();
            std::memcpy(&info.ipi6_addr, local.c, sizeof local.c);
        } else if (toIPv4) {
            info.ipi6_addr.s6_addr[10] = 0xff;
            info.ipi6_addr.s6_addr[11] = 0xff;
        }
        // A link socket's interface is its own: ipi6_ifindex must be 0 or
        // the same (EINVAL).
        info.ipi6_ifindex = byLink ? 0 : through;
        putControl(header, &control, IPPROTO_IPV6, IPV6_PKTINFO, info);
        return;
    }
    bool isV4 = from.local.isNull();
    const quint32 local = isV4 ? 0 : from.local.toIPv4Address(&isV4);
    if (!isV4)
        return; // an IPv4 socket took no IPv6 datagram
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(local);
    info.ipi_ifindex = int(through);
    putControl(header, &control, IPPROTO_IP, IP_PKTINFO, info);
}

void SendBatch::flush()
{
    const unsigned count = unsigned(m_count);
    m_count = 0;
    if (!m_onOthers) {
        send(m_fd, m_messages, count);
        return;
    }
    m_onOthers = false;
    // Each descriptor's messages in the order they were added; the order
    // between descriptors is no client's concern.
    bool done[Capacity] = {};
    for (unsigned first = 0; first < count; ++first) {
        if (done[first])
            continue;
        const int fd = m_fds[first];
        unsigned gathered = 0;
        for (unsigned i = first; i < count; ++i) {
            if (!done[i] && m_fds[i] == fd) {
                m_gathered[gathered++] = m_messages[i];
                done[i] = true;
            }
        }
        send(fd, m_gathered, gathered);
    }
}

void SendBatch::send(int fd, mmsghdr *messages, unsigned count)
{
    // sendmmsg stops at the first message that fails: it returns how many
    // went before it, or -1 when it was the first. That one is passed over.
    unsigned done = 0;
    int interrupted = 0;
    while (done < count) {
        const int sent = m_sendMany(fd, messages + done, count - done, 0);
        if (sent > 0) {
            done += unsigned(sent);
        } else if (sent < 0 && errno == EINTR && ++interrupted < 8) {
            continue;
        } else if (sent < 0 &&
                   (errno == EINVAL || errno == EADDRNOTAVAIL || errno == ENETUNREACH || errno == ENODEV) &&
                   messages[done].msg_hdr.msg_control) {
            // The address the client sent to is not one to send from any
            // more (removed since, which the kernel refuses as ENETUNREACH),
            // or its interface is gone (ENODEV): the report leaves by the
            // kernel's choice instead, once, on the listen socket (a link
            // socket stays bound to its interface).
            messages[done].msg_hdr.msg_control = nullptr;
            messages[done].msg_hdr.msg_controllen = 0;
            if (fd != m_fd) {
                send(m_fd, messages + done, 1);
                ++done;
            }
        } else {
            ++done;
        }
    }
}

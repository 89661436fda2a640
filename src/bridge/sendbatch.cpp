#include "bridge/sendbatch.h"
#include "bridge/scope.h"

#include <cerrno>
#include <cstring>

SendBatch::SendBatch(int fd, int family, const QByteArray &datagram, SendMany sendMany)
    : m_fd(fd), m_family(family), m_sendMany(sendMany)
{
    m_data.iov_base = const_cast<char *>(datagram.constData());
    m_data.iov_len = size_t(datagram.size());
}

void SendBatch::add(const QHostAddress &host, quint16 port)
{
    Destination &to = m_to[m_count];
    socklen_t length = 0;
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
    if (++m_count == Capacity)
        flush();
}

void SendBatch::flush()
{
    // sendmmsg stops at the first message that fails: it returns how many
    // went before it, or -1 when it was the first. That one is passed over.
    unsigned done = 0;
    const unsigned count = unsigned(m_count);
    int interrupted = 0;
    while (done < count) {
        const int sent = m_sendMany(m_fd, m_messages + done, count - done, 0);
        if (sent > 0) {
            done += unsigned(sent);
        } else if (sent < 0 && errno == EINTR && ++interrupted < 8) {
            continue;
        } else {
            ++done;
        }
    }
    m_count = 0;
}

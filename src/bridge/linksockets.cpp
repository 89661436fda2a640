#include "bridge/linksockets.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

int LinkSockets::socketFor(int listenFd, int interfaceIndex)
{
    if (listenFd < 0 || interfaceIndex <= 0)
        return -1;
    const auto found = m_sockets.constFind(interfaceIndex);
    if (found != m_sockets.constEnd())
        return *found;
    const int fd = open(listenFd, interfaceIndex);
    m_sockets.insert(interfaceIndex, fd);
    return fd;
}

void LinkSockets::closeAll()
{
    for (const int fd : qAsConst(m_sockets))
        if (fd >= 0)
            ::close(fd);
    m_sockets.clear();
}

int LinkSockets::open(int listenFd, int interfaceIndex)
{
    sockaddr_in6 listening{};
    socklen_t length = sizeof listening;
    if (::getsockname(listenFd, reinterpret_cast<sockaddr *>(&listening), &length) != 0 ||
        listening.sin6_family != AF_INET6)
        return -1;
    const int on = 1;
    // Set after the listen socket's bind, this lets the bind below share
    // the port; it puts the listen socket in no reuseport group, so it
    // still receives every datagram the kernel finds for it.
    if (::setsockopt(listenFd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        return -1;

    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in6 allNodes{};
    allNodes.sin6_family = AF_INET6;
    allNodes.sin6_port = listening.sin6_port;
    allNodes.sin6_addr.s6_addr[0] = 0xff;
    allNodes.sin6_addr.s6_addr[1] = 0x02;
    allNodes.sin6_addr.s6_addr[15] = 0x01;
    allNodes.sin6_scope_id = uint32_t(interfaceIndex);
    // It reads nothing: the group's datagrams it is given only take room.
    const int least = 0;
    const bool made = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0 &&
                      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
                      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &least, sizeof least) == 0 &&
                      ::bind(fd, reinterpret_cast<const sockaddr *>(&allNodes), sizeof allNodes) == 0;
    if (!made) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

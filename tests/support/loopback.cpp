/*
 * Helpers for tests over IPv4 UDP, plus readers of a process's figures in /proc. Addresses travel
 * between the functions in network byte order and ports in host order, converted just before the
 * system calls. The caller owns the descriptor that bindUdp returns and must close it.
 */
#include "loopback.h"

#include <QFile>
#include <QList>
#include <QSet>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

quint16 freePort()
{
    // A probe lets its port go again and the kernel may hand it out once
    // more; a test that asks for four ports must get four different ones.
    static QSet<quint16> givenOut;
    for (;;) {
        QUdpSocket probe;
        // Port 0 lets the kernel choose; if the bind fails, localPort() stays 0 and the loop tries
        // again.
        probe.bind(0);
        const quint16 port = probe.localPort();
        if (port != 0 && !givenOut.contains(port)) {
            givenOut.insert(port);
            return port;
        }
    }
}

in_addr ipv4(quint8 a, quint8 b, quint8 c, quint8 d)
{
    in_addr address{};
    // 127, 0, 0, 1 makes 0x7F000001, which htonl stores as the bytes 7F 00 00 01.
    address.s_addr = htonl(quint32(a) << 24 | quint32(b) << 16 | quint32(c) << 8 | d);
    return address;
}

int bindUdp(in_addr address, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int big = 8 << 20;
    // The forced option may exceed the system's limit but needs CAP_NET_ADMIN; without it the
    // plain one is capped there.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendTo(int fd, in_addr address, quint16 port, const QByteArray &datagram)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = address;
    ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

void sendToLoopback(int fd, quint16 port, const QByteArray &datagram)
{
    sendTo(fd, ipv4(127, 0, 0, 1), port, datagram);
}

qint64 processStatusKiB(qint64 pid, const char *key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The key must include its colon: "VmRSS:" on "VmRSS:   1234 kB" gives 1234.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toLongLong();
    return -1;
}

double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The process name may itself hold spaces or parentheses, so splitting starts after the last
    // ")" and its space.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    // Fields 14 and 15 of the file; the list starts at field 3.
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

#ifndef CORVANE_TEST_LOOPBACK_H
#define CORVANE_TEST_LOOPBACK_H

#include <QByteArray>
#include <QtGlobal>

#include <netinet/in.h>

// Plain sockets and process figures for the tests and the benchmark that
// drive the real program from many loopback addresses at once.

// A UDP port that nothing is bound to now, and that no earlier call gave out.
quint16 freePort();

// 127.x.y.z and friends, in network order.
in_addr ipv4(quint8 a, quint8 b, quint8 c, quint8 d);

// A non-blocking UDP socket bound to address:port (0: any port) with a large
// receive buffer, so that the test's own side loses nothing; -1 on failure.
int bindUdp(in_addr address, quint16 port);

// Sends one datagram from `fd` to address:port.
void sendTo(int fd, in_addr address, quint16 port, const QByteArray &datagram);
// Sends one datagram from `fd` to 127.0.0.1:port.
void sendToLoopback(int fd, quint16 port, const QByteArray &datagram);

// A "Key:" figure of /proc/<pid>/status in KiB (VmRSS:, VmHWM:), -1 if none.
qint64 processStatusKiB(qint64 pid, const char *key);

// CPU seconds (user + system) the process has used so far.
double processCpuSeconds(qint64 pid);

#endif

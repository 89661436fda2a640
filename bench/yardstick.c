/* The yardstick for the program's fan-out: a plain C loop that wakes every
 * millisecond and sends one 12-byte Datagram to each of N clients on three
 * ports, one sendto at a time, from a dual-stack UDP socket to IPv4-mapped
 * addresses, as the program does. It prints the CPU seconds it used and the
 * sends it made; with 0 clients it measures its own idle cost.
 *
 *   corvane-yardstick CLIENTS RATE SECONDS METERING CONFIG CUSTOM
 *
 * Clients are 127.0.0.11, 127.0.0.12, ... (the benchmark's own). */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double cpuSeconds(void)
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec
           + (double)usage.ru_stime.tv_usec / 1e6;
}

int main(int argc, char **argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: %s CLIENTS RATE SECONDS METERING CONFIG CUSTOM\n", argv[0]);
        return 2;
    }
    const int clients = atoi(argv[1]);
    const int rate = atoi(argv[2]);
    const int seconds = atoi(argv[3]);
    const int ports[3] = {atoi(argv[4]), atoi(argv[5]), atoi(argv[6])};
    if (clients < 0 || clients > 200 || rate < 1 || seconds < 1)
        return 2;

    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in6 any;
    memset(&any, 0, sizeof any);
    any.sin6_family = AF_INET6;
    if (fd < 0 || bind(fd, (struct sockaddr *)&any, sizeof any) != 0)
        return 1;

    struct sockaddr_in6 to[200][3];
    for (int c = 0; c < clients; ++c) {
        char text[64];
        snprintf(text, sizeof text, "::ffff:127.0.0.%d", 11 + c);
        for (int p = 0; p < 3; ++p) {
            memset(&to[c][p], 0, sizeof to[c][p]);
            to[c][p].sin6_family = AF_INET6;
            to[c][p].sin6_port = htons((unsigned short)ports[p]);
            inet_pton(AF_INET6, text, &to[c][p].sin6_addr);
        }
    }
    /* Sequence 0 in the stream layout of the simulated device, so that the
     * clients do not take these for streamed reports: byte 1 (0x00) and a
     * zero stamp. */
    unsigned char datagram[12] = {0xA0, 0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

    const double before = cpuSeconds();
    long long sends = 0;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long long ticks = (long long)rate * seconds;
    const long step = 1000000000L / rate;
    for (long long t = 0; t < ticks; ++t) {
        next.tv_nsec += step;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
        for (int c = 0; c < clients; ++c)
            for (int p = 0; p < 3; ++p) {
                sendto(fd, datagram, sizeof datagram, 0, (const struct sockaddr *)&to[c][p], sizeof to[c][p]);
                ++sends;
            }
    }
    printf("%.6f %lld\n", cpuSeconds() - before, sends);
    close(fd);
    return 0;
}

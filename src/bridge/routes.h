#ifndef CORVANE_ROUTES_H
#define CORVANE_ROUTES_H

#include <QHostAddress>

// Where the machine's route back to an address leads, as the kernel sees it.
enum class RouteBack {
    Local,       // the address is one of this machine's own
    OnLink,      // reached directly: a subnet of a link, or a device route
    ViaGateway,  // reached through a router
    Unreachable, // no route, or a route that refuses (blackhole, prohibit)
};

// The source of route verdicts: the kernel in the program, a table in tests.
class RouteSource
{
public:
    virtual ~RouteSource() = default;
    // `address` is IPv4 or IPv6 (never IPv4-mapped IPv6); an IPv6 address
    // may carry the scope (interface) it arrived on.
    virtual RouteBack routeBack(const QHostAddress &address) = 0;
};

#endif // CORVANE_ROUTES_H

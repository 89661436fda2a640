#ifndef CORVANE_ROUTES_H
#define CORVANE_ROUTES_H

#include <QHostAddress>

// Where the machine's route back to an address leads, as the kernel sees it:
// the route that matched, with its prefix and the interface it leads out of.
struct RouteBack {
    enum Kind {
        Local,       // the address is one of this machine's own (or loopback)
        Direct,      // reached without a router, out of `interfaceIndex`
        ViaGateway,  // reached through a router
        Broadcast,   // a broadcast or multicast address: everyone on a link
        Unreachable, // no route, or a route that refuses (blackhole, prohibit)
    };

    Kind kind = Unreachable;
    // The matched route's prefix length: 0 for a default route.
    int prefixLength = 0;
    // The interface the route leads out of; 0 when the kernel named none or
    // named several (a route over more than one link).
    int interfaceIndex = 0;

    friend bool operator==(const RouteBack &a, const RouteBack &b)
    {
        return a.kind == b.kind && a.prefixLength == b.prefixLength && a.interfaceIndex == b.interfaceIndex;
    }
};

// The source of route verdicts: the kernel in the program, a table in tests.
class RouteSource
{
public:
    virtual ~RouteSource() = default;
    // `address` is IPv4 or IPv6 (never IPv4-mapped IPv6); a link-local IPv6
    // address carries the scope (interface index) it is looked up on.
    virtual RouteBack routeBack(const QHostAddress &address) = 0;
    // Whether the interface of this index is a loopback interface.
    virtual bool isLoopback(int interfaceIndex) = 0;
};

#endif // CORVANE_ROUTES_H

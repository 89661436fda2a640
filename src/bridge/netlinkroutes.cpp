#include "bridge/netlinkroutes.h"
#include "bridge/scope.h"

#include <QNetworkInterface>
#include <QSocketNotifier>

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {
// Room for any one reply; a route lookup's is a few hundred bytes.
constexpr size_t BufferSize = 8192;

struct Answer {
    bool found = false;
    unsigned char type = RTN_UNSPEC;
    unsigned char prefixLength = 0;
    bool gateway = false;
    int interfaceIndex = 0;
    bool severalInterfaces = false;

    // An interface the route leads out of, by RTA_OIF or a next hop.
    void leadsOutOf(int index)
    {
        if (interfaceIndex != 0 && index != interfaceIndex)
            severalInterfaces = true;
        interfaceIndex = index;
    }
};

// A route's next hops: a gateway in any of them means a router; a route
// that leads out of one link names it.
void readMultipath(const nlattr *multipath, Answer *answer)
{
    const auto *hop = static_cast<const rtnexthop *>(mnl_attr_get_payload(multipath));
    int left = int(mnl_attr_get_payload_len(multipath));
    while (left >= int(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= left) {
        answer->leadsOutOf(hop->rtnh_ifindex);
        const auto *attr = reinterpret_cast<const nlattr *>(
            reinterpret_cast<const char *>(hop) + RTNH_ALIGN(sizeof(rtnexthop)));
        const int attrLen = int(hop->rtnh_len) - int(RTNH_ALIGN(sizeof(rtnexthop)));
        mnl_attr_for_each_payload(attr, attrLen) {
            if (mnl_attr_get_type(attr) == RTA_GATEWAY || mnl_attr_get_type(attr) == RTA_VIA)
                answer->gateway = true;
        }
        left -= RTNH_ALIGN(hop->rtnh_len);
        hop = reinterpret_cast<const rtnexthop *>(reinterpret_cast<const char *>(hop) + RTNH_ALIGN(hop->rtnh_len));
    }
}

int onAttribute(const nlattr *attr, void *data)
{
    auto *answer = static_cast<Answer *>(data);
    switch (mnl_attr_get_type(attr)) {
    case RTA_GATEWAY:
    case RTA_VIA:
        answer->gateway = true;
        break;
    case RTA_OIF:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
            answer->leadsOutOf(int(mnl_attr_get_u32(attr)));
        break;
    case RTA_MULTIPATH:
        readMultipath(attr, answer);
        break;
    default:
        break;
    }
    return MNL_CB_OK;
}

int onRoute(const nlmsghdr *message, void *data)
{
    if (message->nlmsg_type != RTM_NEWROUTE
        || mnl_nlmsg_get_payload_len(message) < sizeof(rtmsg))
        return MNL_CB_OK;
    auto *answer = static_cast<Answer *>(data);
    const auto *route = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(message));
    answer->found = true;
    answer->type = route->rtm_type;
    answer->prefixLength = route->rtm_dst_len;
    mnl_attr_parse(message, sizeof(rtmsg), onAttribute, answer);
    return MNL_CB_OK;
}

void subscribe(mnl_socket *socket, std::initializer_list<unsigned> groups)
{
    for (unsigned group : groups)
        mnl_socket_setsockopt(socket, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
}
} // namespace

NetlinkRoutes::NetlinkRoutes(QObject *parent) : QObject(parent)
{
    m_query = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (m_query && mnl_socket_bind(m_query, 0, MNL_SOCKET_AUTOPID) < 0) {
        mnl_socket_close(m_query);
        m_query = nullptr;
    }
    if (m_query) {
        // The kernel answers a lookup before the request's send returns;
        // the time-out only guards against the unforeseen.
        timeval timeout{0, 200'000};
        setsockopt(mnl_socket_get_fd(m_query), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    m_watch = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (m_watch && mnl_socket_bind(m_watch, 0, MNL_SOCKET_AUTOPID) < 0) {
        mnl_socket_close(m_watch);
        m_watch = nullptr;
    }
    if (m_watch) {
        subscribe(m_watch, {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE,
                            RTNLGRP_IPV6_ROUTE, RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE, RTNLGRP_NEXTHOP});
        m_notifier = new QSocketNotifier(mnl_socket_get_fd(m_watch), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &NetlinkRoutes::readChanges);
    }
}

NetlinkRoutes::~NetlinkRoutes()
{
    delete m_notifier;
    if (m_watch)
        mnl_socket_close(m_watch);
    if (m_query)
        mnl_socket_close(m_query);
}

void NetlinkRoutes::readChanges()
{
    // What changed does not matter: any change may change a verdict. A
    // burst of changes (a link going down) is read whole and told once;
    // an overflow of the socket (ENOBUFS) is a change too.
    std::vector<char> buffer(BufferSize);
    for (int i = 0; i < 1024; ++i) {
        const ssize_t n = mnl_socket_recvfrom(m_watch, buffer.data(), buffer.size());
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
    }
    m_loopback.clear();
    emit changed();
}

RouteBack NetlinkRoutes::routeBack(const QHostAddress &address)
{
    if (!m_query)
        return {};

    alignas(nlmsghdr) char buffer[BufferSize];
    nlmsghdr *request = mnl_nlmsg_put_header(buffer);
    request->nlmsg_type = RTM_GETROUTE;
    request->nlmsg_flags = NLM_F_REQUEST;
    request->nlmsg_seq = ++m_sequence;
    auto *route = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
    // The answer is the route that matched, as the routing table holds it,
    // with its own prefix: a default route reads as /0, not as the /32 or
    // /128 that a plain lookup would give back.
    route->rtm_flags = RTM_F_FIB_MATCH;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = htonl(address.toIPv4Address());
        route->rtm_family = AF_INET;
        route->rtm_dst_len = 32;
        mnl_attr_put(request, RTA_DST, sizeof v4, &v4);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        route->rtm_family = AF_INET6;
        route->rtm_dst_len = 128;
        mnl_attr_put(request, RTA_DST, sizeof v6.c, v6.c);
        // A scoped address is looked up on the interface it names.
        if (const unsigned index = Scope::index(address.scopeId()))
            mnl_attr_put_u32(request, RTA_OIF, index);
    } else {
        return {};
    }

    if (mnl_socket_sendto(m_query, request, request->nlmsg_len) < 0)
        return {};
    const unsigned portId = mnl_socket_get_portid(m_query);
    const unsigned sequence = m_sequence;
    Answer answer;
    // Replies to earlier questions that timed out carry older sequence
    // numbers and are skipped; the loop ends with the reply or the time-out.
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = mnl_socket_recvfrom(m_query, buffer, sizeof buffer);
        if (n <= 0)
            return {};
        const int result = mnl_cb_run(buffer, size_t(n), sequence, portId, onRoute, &answer);
        if (result == MNL_CB_ERROR && errno == ESRCH)
            continue; // another question's reply
        if (result == MNL_CB_ERROR || !answer.found)
            return {}; // ENETUNREACH, EHOSTUNREACH, ...
        break;
    }
    RouteBack back;
    back.prefixLength = answer.prefixLength;
    back.interfaceIndex = answer.severalInterfaces ? 0 : answer.interfaceIndex;
    switch (answer.type) {
    case RTN_LOCAL:
        back.kind = RouteBack::Local;
        break;
    case RTN_UNICAST:
        back.kind = answer.gateway ? RouteBack::ViaGateway : RouteBack::Direct;
        break;
    case RTN_BROADCAST:
    case RTN_MULTICAST:
        back.kind = RouteBack::Broadcast;
        break;
    default:
        back.kind = RouteBack::Unreachable;
        break;
    }
    return back;
}

bool NetlinkRoutes::isLoopback(int interfaceIndex)
{
    if (interfaceIndex <= 0)
        return false;
    const auto known = m_loopback.constFind(interfaceIndex);
    if (known != m_loopback.constEnd())
        return *known;
    const bool loopback =
        QNetworkInterface::interfaceFromIndex(interfaceIndex).flags().testFlag(QNetworkInterface::IsLoopBack);
    m_loopback.insert(interfaceIndex, loopback);
    return loopback;
}

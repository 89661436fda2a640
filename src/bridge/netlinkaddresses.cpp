#include "bridge/netlinkaddresses.h"

#include <QSocketNotifier>

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

namespace {
// Room for one read of a dump, as libmnl advises.
constexpr size_t DumpBufferSize = 32768;

QHostAddress addressOf(const nlattr *attr, unsigned char family)
{
    const auto *bytes = static_cast<const quint8 *>(mnl_attr_get_payload(attr));
    const uint16_t length = mnl_attr_get_payload_len(attr);
    if (family == AF_INET && length == 4)
        return QHostAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | bytes[3]);
    if (family == AF_INET6 && length == 16)
        return QHostAddress(bytes);
    return {};
}

quint32 u32Of(const nlattr *attr)
{
    return mnl_attr_get_payload_len(attr) >= sizeof(uint32_t) ? mnl_attr_get_u32(attr) : 0;
}

struct AddressAttributes {
    unsigned char family = 0;
    QHostAddress address, local, broadcast;
};

int onAddressAttribute(const nlattr *attr, void *data)
{
    auto *read = static_cast<AddressAttributes *>(data);
    switch (mnl_attr_get_type(attr)) {
    case IFA_ADDRESS:
        read->address = addressOf(attr, read->family);
        break;
    case IFA_LOCAL:
        read->local = addressOf(attr, read->family);
        break;
    case IFA_BROADCAST:
        read->broadcast = addressOf(attr, read->family);
        break;
    default:
        break;
    }
    return MNL_CB_OK;
}

struct RouteAttributes {
    unsigned char family = 0;
    QHostAddress destination;
    int outputInterface = 0;
    // A gateway, a nexthop of another family (RTA_VIA), several nexthops or
    // a nexthop object: not a route to the link itself.
    bool throughOthers = false;
    quint32 table = 0;
    quint32 priority = 0;
};

int onRouteAttribute(const nlattr *attr, void *data)
{
    auto *read = static_cast<RouteAttributes *>(data);
    switch (mnl_attr_get_type(attr)) {
    case RTA_DST:
        read->destination = addressOf(attr, read->family);
        break;
    case RTA_OIF:
        read->outputInterface = int(u32Of(attr));
        break;
    case RTA_GATEWAY:
    case RTA_VIA:
    case RTA_MULTIPATH:
    case RTA_NH_ID:
        read->throughOthers = true;
        break;
    case RTA_TABLE:
        read->table = u32Of(attr);
        break;
    case RTA_PRIORITY:
        read->priority = u32Of(attr);
        break;
    default:
        break;
    }
    return MNL_CB_OK;
}

bool sameAddress(const InterfaceAddress &a, const InterfaceAddress &b)
{
    return a.prefixLength == b.prefixLength && a.local == b.local && a.peer == b.peer;
}

template <typename T, typename Predicate>
void removeIf(QVector<T> &items, Predicate predicate)
{
    items.erase(std::remove_if(items.begin(), items.end(), predicate), items.end());
}

void applyAddress(const nlmsghdr *message, InterfaceTable &table, bool fresh)
{
    if (mnl_nlmsg_get_payload_len(message) < sizeof(ifaddrmsg))
        return;
    const auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(message));
    AddressAttributes read;
    read.family = ifa->ifa_family;
    mnl_attr_parse(message, sizeof(ifaddrmsg), onAddressAttribute, &read);
    // IFA_LOCAL is the machine's own; IFA_ADDRESS is the same, or the peer
    // on a point-to-point link. IPv6 without a peer has no IFA_LOCAL.
    InterfaceAddress address;
    address.local = read.local.isNull() ? read.address : read.local;
    if (!read.local.isNull() && !read.address.isNull() && read.address != read.local)
        address.peer = read.address;
    address.prefixLength = ifa->ifa_prefixlen;
    address.broadcast = read.broadcast;
    if (address.local.isNull())
        return;
    const int index = int(ifa->ifa_index);
    if (message->nlmsg_type == RTM_DELADDR) {
        const auto found = table.find(index);
        if (found != table.end())
            removeIf(found->addresses, [&](const InterfaceAddress &a) { return sameAddress(a, address); });
        return;
    }
    // An address's lifetimes being renewed (IPv6) announces it again.
    QVector<InterfaceAddress> &addresses = table[index].addresses;
    if (!fresh)
        removeIf(addresses, [&](const InterfaceAddress &a) { return sameAddress(a, address); });
    addresses.append(address);
}

void applyRoute(const nlmsghdr *message, InterfaceTable &table, bool fresh)
{
    if (mnl_nlmsg_get_payload_len(message) < sizeof(rtmsg))
        return;
    const auto *rtm = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(message));
    if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6)
        return;
    RouteAttributes read;
    read.family = rtm->rtm_family;
    read.table = rtm->rtm_table;
    mnl_attr_parse(message, sizeof(rtmsg), onRouteAttribute, &read);
    OnLinkRoute route;
    route.prefixLength = rtm->rtm_dst_len;
    route.destination = !read.destination.isNull() ? read.destination
                        : read.family == AF_INET   ? QHostAddress(QHostAddress::AnyIPv4)
                                                   : QHostAddress(QHostAddress::AnyIPv6);
    route.table = read.table;
    route.priority = read.priority;
    const auto same = [&](const OnLinkRoute &r) { return r.sameRoute(route); };
    // A dump lists each route once. A route announced replaced
    // (NLM_F_REPLACE) may have moved to another interface or gained a
    // gateway; the kernel announces only the new one.
    const bool everywhere = (message->nlmsg_flags & NLM_F_REPLACE) || read.outputInterface <= 0;
    if (!fresh && everywhere) {
        for (NetworkInterfaceAddresses &interface : table)
            removeIf(interface.routes, same);
    } else if (!fresh && table.contains(read.outputInterface)) {
        removeIf(table[read.outputInterface].routes, same);
    }
    // Cached clones (RTM_F_CLONED) are no routes of the table's; local,
    // broadcast, multicast and unreachable ones put nobody on a link.
    const bool onLink = message->nlmsg_type == RTM_NEWROUTE && rtm->rtm_type == RTN_UNICAST &&
                        !(rtm->rtm_flags & RTM_F_CLONED) && !read.throughOthers && read.outputInterface > 0 &&
                        !route.destination.isNull();
    if (onLink)
        table[read.outputInterface].routes.append(route);
}

struct Apply {
    InterfaceTable *table;
    bool fresh = false;       // a dump into an empty table: nothing to replace
    bool interrupted = false; // a dump's part that changed while it was read
    bool relinked = false;    // a known link went down or up
};

int onMessage(const nlmsghdr *message, void *data)
{
    auto *apply = static_cast<Apply *>(data);
    InterfaceTable &table = *apply->table;
    if (message->nlmsg_flags & NLM_F_DUMP_INTR)
        apply->interrupted = true;
    switch (message->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
        if (mnl_nlmsg_get_payload_len(message) < sizeof(ifinfomsg))
            break;
        const auto *link = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(message));
        if (message->nlmsg_type == RTM_DELLINK) {
            table.remove(link->ifi_index);
            break;
        }
        const bool up = (link->ifi_flags & IFF_UP) != 0;
        const auto known = table.constFind(link->ifi_index);
        if (known != table.constEnd() && known->up != up)
            apply->relinked = true;
        NetworkInterfaceAddresses &interface = table[link->ifi_index];
        interface.loopback = (link->ifi_flags & IFF_LOOPBACK) != 0;
        interface.up = up;
        break;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR:
        applyAddress(message, table, apply->fresh);
        break;
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        applyRoute(message, table, apply->fresh);
        break;
    default:
        break;
    }
    return MNL_CB_OK;
}

void subscribe(mnl_socket *socket, std::initializer_list<unsigned> groups)
{
    for (unsigned group : groups)
        mnl_socket_setsockopt(socket, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
}
} // namespace

NetlinkAddresses::NetlinkAddresses(QObject *parent) : QObject(parent)
{
    m_query = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (m_query && mnl_socket_bind(m_query, 0, MNL_SOCKET_AUTOPID) < 0) {
        mnl_socket_close(m_query);
        m_query = nullptr;
    }
    if (m_query) {
        // The kernel answers a dump before the request's send returns; the
        // time-out only guards against the unforeseen.
        timeval timeout{0, 200'000};
        setsockopt(mnl_socket_get_fd(m_query), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    m_watch = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (m_watch && mnl_socket_bind(m_watch, 0, MNL_SOCKET_AUTOPID) < 0) {
        mnl_socket_close(m_watch);
        m_watch = nullptr;
    }
    if (m_watch) {
        // Room for a VPN's thousand routes announced at once (the kernel
        // caps it at net.core.rmem_max); past that the socket overflows and
        // the table is read whole.
        const int room = 4 << 20;
        setsockopt(mnl_socket_get_fd(m_watch), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        subscribe(m_watch, {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE,
                            RTNLGRP_IPV6_ROUTE});
        m_notifier = new QSocketNotifier(mnl_socket_get_fd(m_watch), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &NetlinkAddresses::readChanges);
    }
    // Subscribed first, so that no change falls between the dump and the
    // announcements; one announced twice is applied twice, to the same end.
    readWhole();
}

NetlinkAddresses::~NetlinkAddresses()
{
    delete m_notifier;
    if (m_watch)
        mnl_socket_close(m_watch);
    if (m_query)
        mnl_socket_close(m_query);
}

void NetlinkAddresses::readChanges()
{
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    Apply apply{&m_table};
    bool overflow = false, read = false;
    for (int i = 0; i < MaxMessagesPerTurn; ++i) {
        const ssize_t n = mnl_socket_recvfrom(m_watch, buffer.data(), buffer.size());
        if (n < 0 && errno == ENOBUFS) {
            overflow = true; // announcements were lost: only a dump tells
            continue;
        }
        if (n <= 0)
            break;
        read = true;
        if (!m_stale)
            mnl_cb_run(buffer.data(), size_t(n), 0, 0, onMessage, &apply);
    }
    if (overflow || apply.relinked)
        m_stale = true;
    if (m_stale)
        readWhole();
    if (read || overflow)
        emit changed();
}

void NetlinkAddresses::readWhole()
{
    if (!m_query)
        return;
    m_table.clear();
    // A dump cut short (a time-out, an interrupted dump) leaves the table
    // stale, to be read again at the next question or change; meanwhile it
    // holds what was read, which may admit fewer senders, never more than
    // the kernel has, and no verdict drawn from it is kept.
    m_stale = !(dump(RTM_GETLINK, AF_UNSPEC) && dump(RTM_GETADDR, AF_UNSPEC) && dump(RTM_GETROUTE, AF_INET) &&
                dump(RTM_GETROUTE, AF_INET6));
}

const InterfaceTable &NetlinkAddresses::interfaces()
{
    if (m_stale)
        readWhole();
    return m_table;
}

bool NetlinkAddresses::dump(int type, unsigned char family)
{
    std::vector<char> buffer(DumpBufferSize);
    nlmsghdr *request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = uint16_t(type);
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request->nlmsg_seq = ++m_sequence;
    if (type == RTM_GETLINK) {
        auto *link = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
        link->ifi_family = family;
    } else if (type == RTM_GETADDR) {
        auto *address = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
        address->ifa_family = family;
    } else {
        // Every table's routes: no table asked for.
        auto *route = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
        route->rtm_family = family;
    }
    if (mnl_socket_sendto(m_query, request, request->nlmsg_len) < 0)
        return false;
    const unsigned portId = mnl_socket_get_portid(m_query);
    const unsigned sequence = m_sequence;
    Apply apply{&m_table, true};
    // Parts of an earlier dump that timed out carry older sequence numbers
    // and are skipped.
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(m_query, buffer.data(), buffer.size());
        if (n <= 0)
            return false;
        const int result = mnl_cb_run(buffer.data(), size_t(n), sequence, portId, onMessage, &apply);
        if (result == MNL_CB_ERROR && errno == ESRCH)
            continue;
        if (result == MNL_CB_ERROR)
            return false;
        if (result == MNL_CB_STOP)
            return !apply.interrupted;
    }
}

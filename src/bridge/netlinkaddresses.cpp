#include "bridge/netlinkaddresses.h"

#include <QMetaObject>

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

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

void addAddress(const nlmsghdr *message, InterfaceTable &table)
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
    if (!address.local.isNull())
        table[int(ifa->ifa_index)].addresses.append(address);
}

void addRoute(const nlmsghdr *message, InterfaceTable &table)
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
    // Cached clones (RTM_F_CLONED) are no routes of the table's; local,
    // broadcast, multicast and unreachable ones put nobody on a link.
    if (rtm->rtm_type != RTN_UNICAST || (rtm->rtm_flags & RTM_F_CLONED) || read.throughOthers ||
        read.outputInterface <= 0)
        return;
    OnLinkRoute route;
    route.prefixLength = rtm->rtm_dst_len;
    route.destination = !read.destination.isNull() ? read.destination
                        : read.family == AF_INET   ? QHostAddress(QHostAddress::AnyIPv4)
                                                   : QHostAddress(QHostAddress::AnyIPv6);
    route.table = read.table;
    route.priority = read.priority;
    table[read.outputInterface].routes.append(route);
}

struct Dump {
    InterfaceTable *table;
};

int onDumped(const nlmsghdr *message, void *data)
{
    auto *dump = static_cast<Dump *>(data);
    switch (message->nlmsg_type) {
    case RTM_NEWLINK: {
        if (mnl_nlmsg_get_payload_len(message) < sizeof(ifinfomsg))
            break;
        const auto *link = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(message));
        (*dump->table)[link->ifi_index].loopback = (link->ifi_flags & IFF_LOOPBACK) != 0;
        break;
    }
    case RTM_NEWADDR:
        addAddress(message, *dump->table);
        break;
    case RTM_NEWROUTE:
        addRoute(message, *dump->table);
        break;
    default:
        break;
    }
    return MNL_CB_OK;
}

qint64 monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
} // namespace

// The two rtnetlink sockets and the thread that reads the tables whole
// whenever the kernel announces a change: one socket subscribed to the
// announcements, which are only counted, one for the dumps.
class NetlinkReader
{
public:
    using HandOver = std::function<void(const InterfaceTable &)>;

    NetlinkReader();
    ~NetlinkReader();
    bool open() const { return m_query && m_watch && m_stop >= 0; }
    // Reads the tables whole into `table`; false when the read was cut
    // short (a time-out, a dump that the kernel marked interrupted).
    bool readWhole(InterfaceTable &table);
    // From now on, on the thread: every table read whole after a burst of
    // announcements that differs from `last`; with `readSoon`, a read comes
    // without waiting for one (the last was cut short).
    void start(const InterfaceTable &last, bool readSoon, HandOver handOver);

private:
    void run(InterfaceTable last, qint64 due, const HandOver &handOver);
    // Reads what the watch socket holds; true when anything was there,
    // announcements lost to an overflow (ENOBUFS) and ones larger than the
    // buffer (MSG_TRUNC) included.
    bool drainAnnouncements();
    bool dump(InterfaceTable &table, int type, unsigned char family);
    // One datagram of the query socket whole, however large; -1 on an error.
    ssize_t receive(int flags);

    mnl_socket *m_query = nullptr;
    mnl_socket *m_watch = nullptr;
    int m_stop = -1; // an eventfd: the thread ends when it is written
    unsigned m_sequence = 0;
    // Room for one read of a dump, as libmnl advises; more when one needs it.
    std::vector<char> m_buffer = std::vector<char>(32768);
    std::thread m_thread;
};

NetlinkReader::NetlinkReader()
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
        for (unsigned group : {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE,
                               RTNLGRP_IPV6_ROUTE})
            mnl_socket_setsockopt(m_watch, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
    }
    m_stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

NetlinkReader::~NetlinkReader()
{
    if (m_thread.joinable()) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_stop, &one, sizeof one);
        m_thread.join();
    }
    if (m_stop >= 0)
        ::close(m_stop);
    if (m_watch)
        mnl_socket_close(m_watch);
    if (m_query)
        mnl_socket_close(m_query);
}

void NetlinkReader::start(const InterfaceTable &last, bool readSoon, HandOver handOver)
{
    const qint64 due = readSoon ? monotonicMs() + NetlinkAddresses::CoalesceMs : -1;
    m_thread = std::thread([this, last, due, handOver = std::move(handOver)] { run(last, due, handOver); });
}

// `due`: when the tables are to be read; -1 while no change is announced.
void NetlinkReader::run(InterfaceTable last, qint64 due, const HandOver &handOver)
{
    pollfd watched[2] = {{mnl_socket_get_fd(m_watch), POLLIN, 0}, {m_stop, POLLIN, 0}};
    for (;;) {
        const int timeout = due < 0 ? -1 : int(qMax<qint64>(0, due - monotonicMs()));
        if (::poll(watched, 2, timeout) < 0 && errno != EINTR)
            return;
        if (watched[1].revents)
            return;
        if (watched[0].revents && drainAnnouncements() && due < 0)
            due = monotonicMs() + NetlinkAddresses::CoalesceMs;
        if (due < 0 || monotonicMs() < due)
            continue;
        // Announcements that come while the dumps run wake the loop again:
        // subscribed before the first dump, no change falls between.
        InterfaceTable table;
        if (!readWhole(table)) {
            due = monotonicMs() + NetlinkAddresses::CoalesceMs;
            continue;
        }
        due = -1;
        if (table != last) {
            last = table;
            handOver(table);
        }
    }
}

bool NetlinkReader::drainAnnouncements()
{
    // Nothing of them is read but their coming: the tables are read whole.
    // Bounded, so that a flood of them cannot keep the re-read from running.
    char unused[256];
    bool any = false;
    for (int i = 0; i < 4096; ++i) {
        const ssize_t n = ::recv(mnl_socket_get_fd(m_watch), unused, sizeof unused, MSG_DONTWAIT | MSG_TRUNC);
        if (n >= 0 || errno == ENOBUFS) {
            any = true;
            continue;
        }
        if (errno != EINTR)
            break;
    }
    return any;
}

bool NetlinkReader::readWhole(InterfaceTable &table)
{
    table.clear();
    if (!m_query)
        return false;
    return dump(table, RTM_GETLINK, AF_UNSPEC) && dump(table, RTM_GETADDR, AF_UNSPEC) &&
           dump(table, RTM_GETROUTE, AF_INET) && dump(table, RTM_GETROUTE, AF_INET6);
}

ssize_t NetlinkReader::receive(int flags)
{
    const int fd = mnl_socket_get_fd(m_query);
    // MSG_TRUNC with MSG_PEEK tells the datagram's whole length, which may
    // exceed the buffer (a link with many altnames).
    const ssize_t length = ::recv(fd, m_buffer.data(), m_buffer.size(), flags | MSG_PEEK | MSG_TRUNC);
    if (length < 0)
        return -1;
    if (size_t(length) > m_buffer.size())
        m_buffer.resize(size_t(length));
    return ::recv(fd, m_buffer.data(), m_buffer.size(), flags);
}

bool NetlinkReader::dump(InterfaceTable &table, int type, unsigned char family)
{
    // What an earlier dump left unread (one that timed out) goes first.
    while (receive(MSG_DONTWAIT) >= 0) {
    }
    // Room for the header and the largest of the three requests' own.
    constexpr size_t Largest = std::max({sizeof(ifinfomsg), sizeof(ifaddrmsg), sizeof(rtmsg)});
    alignas(nlmsghdr) char request[NLMSG_SPACE(Largest)] = {};
    nlmsghdr *header = mnl_nlmsg_put_header(request);
    header->nlmsg_type = uint16_t(type);
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header->nlmsg_seq = ++m_sequence;
    if (type == RTM_GETLINK) {
        auto *link = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
        link->ifi_family = family;
    } else if (type == RTM_GETADDR) {
        auto *address = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(header, sizeof(ifaddrmsg)));
        address->ifa_family = family;
    } else {
        // Every table's routes: no table asked for.
        auto *route = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
        route->rtm_family = family;
    }
    if (mnl_socket_sendto(m_query, header, header->nlmsg_len) < 0)
        return false;
    const unsigned portId = mnl_socket_get_portid(m_query);
    Dump read{&table};
    for (;;) {
        const ssize_t n = receive(0);
        if (n <= 0)
            return false;
        const int result = mnl_cb_run(m_buffer.data(), size_t(n), m_sequence, portId, onDumped, &read);
        // Another request's part (EPROTO: its sequence, ESRCH: its port) is
        // skipped. A part that the kernel marked NLM_F_DUMP_INTR (the table
        // changed while it was read, so entries may be missing) fails with
        // EINTR, before any callback: the dump is read again, its rest left
        // for the next one to drain.
        if (result == MNL_CB_ERROR && (errno == EPROTO || errno == ESRCH))
            continue;
        if (result == MNL_CB_ERROR)
            return false;
        if (result == MNL_CB_STOP)
            return true;
    }
}

NetlinkAddresses::NetlinkAddresses(QObject *parent) : QObject(parent), m_reader(std::make_unique<NetlinkReader>())
{
    if (!m_reader->open()) {
        m_reader.reset();
        return;
    }
    // The first read on this thread, so that the first datagram meets a
    // table; subscribed before it, so that no change falls between.
    m_complete = m_reader->readWhole(m_table);
    m_reader->start(m_complete ? m_table : InterfaceTable(), !m_complete, [this](const InterfaceTable &table) {
        QMetaObject::invokeMethod(this, [this, table] { take(table); }, Qt::QueuedConnection);
    });
}

// The reader's thread ends before the object does: no table is handed over
// to an object that is going.
NetlinkAddresses::~NetlinkAddresses() = default;

void NetlinkAddresses::take(const InterfaceTable &table)
{
    m_table = table;
    m_complete = true;
    emit changed();
}

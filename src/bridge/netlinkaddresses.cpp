#include "bridge/netlinkaddresses.h"

#include <QSocketNotifier>

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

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

struct DumpContext {
    InterfaceTable *table;
    bool interrupted = false;
};

int onMessage(const nlmsghdr *message, void *data)
{
    auto *context = static_cast<DumpContext *>(data);
    InterfaceTable *table = context->table;
    // The kernel marks the parts of a dump that changed while it was read.
    if (message->nlmsg_flags & NLM_F_DUMP_INTR)
        context->interrupted = true;
    if (message->nlmsg_type == RTM_NEWLINK && mnl_nlmsg_get_payload_len(message) >= sizeof(ifinfomsg)) {
        const auto *link = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(message));
        (*table)[link->ifi_index].loopback = (link->ifi_flags & IFF_LOOPBACK) != 0;
    } else if (message->nlmsg_type == RTM_NEWADDR && mnl_nlmsg_get_payload_len(message) >= sizeof(ifaddrmsg)) {
        const auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(message));
        AddressAttributes read;
        read.family = ifa->ifa_family;
        mnl_attr_parse(message, sizeof(ifaddrmsg), onAddressAttribute, &read);
        // IFA_LOCAL is the machine's own; IFA_ADDRESS is the same, or the
        // peer on a point-to-point link. IPv6 without a peer has no
        // IFA_LOCAL.
        InterfaceAddress address;
        address.local = read.local.isNull() ? read.address : read.local;
        if (!read.local.isNull() && !read.address.isNull() && read.address != read.local)
            address.peer = read.address;
        address.prefixLength = ifa->ifa_prefixlen;
        address.broadcast = read.broadcast;
        if (!address.local.isNull())
            (*table)[int(ifa->ifa_index)].addresses.append(address);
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
        subscribe(m_watch, {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR});
        m_notifier = new QSocketNotifier(mnl_socket_get_fd(m_watch), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &NetlinkAddresses::readChanges);
    }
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
    // What changed does not matter: the table is read anew at the next
    // question. A burst of changes (a link going down) is read whole and
    // told once; an overflow of the socket (ENOBUFS) is a change too.
    std::vector<char> buffer(DumpBufferSize);
    for (int i = 0; i < 1024; ++i) {
        const ssize_t n = mnl_socket_recvfrom(m_watch, buffer.data(), buffer.size());
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
    }
    m_stale = true;
    emit changed();
}

const InterfaceTable &NetlinkAddresses::interfaces()
{
    if (!m_stale || !m_query)
        return m_table;
    m_table.clear();
    // A dump cut short (a time-out, an interrupted dump) leaves the table
    // stale, to be read again at the next question; meanwhile it holds what
    // was read, which may admit fewer senders, never more than the kernel
    // has.
    const bool whole = dump(RTM_GETLINK) && dump(RTM_GETADDR);
    m_stale = !whole;
    return m_table;
}

bool NetlinkAddresses::dump(int type)
{
    std::vector<char> buffer(DumpBufferSize);
    nlmsghdr *request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = uint16_t(type);
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request->nlmsg_seq = ++m_sequence;
    if (type == RTM_GETLINK) {
        auto *link = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
        link->ifi_family = AF_UNSPEC;
    } else {
        auto *address = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
        address->ifa_family = AF_UNSPEC;
    }
    if (mnl_socket_sendto(m_query, request, request->nlmsg_len) < 0)
        return false;
    const unsigned portId = mnl_socket_get_portid(m_query);
    const unsigned sequence = m_sequence;
    DumpContext context{&m_table};
    // Parts of an earlier dump that timed out carry older sequence numbers
    // and are skipped.
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(m_query, buffer.data(), buffer.size());
        if (n <= 0)
            return false;
        const int result = mnl_cb_run(buffer.data(), size_t(n), sequence, portId, onMessage, &context);
        if (result == MNL_CB_ERROR && errno == ESRCH)
            continue;
        if (result == MNL_CB_ERROR)
            return false;
        if (result == MNL_CB_STOP)
            return !context.interrupted;
    }
}

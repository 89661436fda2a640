// The real program among other hosts: it runs in a network namespace "bridge"
// that this test makes, joined by veth pairs to namespaces that hold the
// senders, on one of a few layouts of links and routes:
//
// - a shared link, with senders on it, behind the peer reached through it as
//   a gateway, and on a prefix routed to the link without a gateway (as a
//   VPN's is), in IPv4 and in IPv6, plus an IPv6 link-local one;
// - a point-to-point link with a /30 and a /64 and nothing but default routes
//   without a gateway (as pppd sets up), where a sender outside both prefixes
//   is on no local network; there too, senders of no address (the unspecified
//   one), of multicast and broadcast ones, written as raw frames;
// - a LAN and a WAN with the default route through a router, whose side
//   sends with the LAN's addresses, the bridge's own, and IPv4-mapped ones;
// - two links, with 169.254/16 on one of them only.
//
// and, in a ctest entry of their own, the shapes of networks that people
// have: programs of the bridge's own machine sending to its LAN addresses; a
// VPN's full tunnel; a laptop on two links to one subnet; the LAN address on
// a Linux bridge, which is then removed and made anew; a point-to-point link
// with its peer named; a secondary and a deprecated address, which the
// kernel does not choose as a source; and a second network on the LAN's wire
// with a broadcast domain of its own, as a VLAN is.
//
// Each sender sends keep-alives and a payload; the test checks who gets
// reports and whose payloads reach the device, by the sockets of the senders
// (or of the hosts whose addresses they use) and by the program's debug lines.
// A sender's own report sockets are connected to the address it sends to, so
// a sender is served only when its reports come from there.
// The addresses exist only inside the namespaces, which have no other links:
// nothing the test or the program sends can leave them.

#include "netns.h"
#include "program.h"
#include "simclient.h"
#include "streamclient.h"
#include "budget.h"

#include <QtTest>

#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// One's complement sum of 16-bit words, as IP and UDP checksums add up.
quint32 sum16(const QByteArray &bytes, quint32 sum = 0)
{
    for (int i = 0; i + 1 < bytes.size(); i += 2)
        sum += quint32(quint8(bytes[i])) << 8 | quint8(bytes[i + 1]);
    if (bytes.size() % 2)
        sum += quint32(quint8(bytes.back())) << 8;
    return sum;
}

quint16 checksum(const QByteArray &bytes)
{
    quint32 sum = sum16(bytes);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

void append16(QByteArray *bytes, quint16 value)
{
    bytes->append(char(value >> 8));
    bytes->append(char(value & 0xff));
}

// UDP datagrams from a source address that no socket could send from (the
// unspecified address, a multicast or broadcast one, an IPv4-mapped one in
// an IPv6 header), as frames of a packet socket on one interface: the IP and
// UDP headers and their checksums are made here, the Ethernet header by the
// kernel, towards the hardware address given. Made in the namespace of the
// interface.
class PacketSender
{
public:
    PacketSender(const QString &link, const QString &nextHop, const QString &source, const QString &destination,
                 quint16 port)
        : m_port(port)
    {
        const bool v4 = inet_pton(AF_INET, source.toLatin1().constData(), m_source) == 1
                        && inet_pton(AF_INET, destination.toLatin1().constData(), m_destination) == 1;
        m_v6 = !v4 && inet_pton(AF_INET6, source.toLatin1().constData(), m_source) == 1
               && inet_pton(AF_INET6, destination.toLatin1().constData(), m_destination) == 1;
        const QByteArray mac = QByteArray::fromHex(nextHop.toLatin1().replace(':', ""));
        const quint16 type = m_v6 ? ETH_P_IPV6 : ETH_P_IP;
        m_to.sll_family = AF_PACKET;
        m_to.sll_protocol = htons(type);
        m_to.sll_ifindex = int(if_nametoindex(link.toLatin1().constData()));
        m_to.sll_halen = 6;
        if (mac.size() == 6)
            memcpy(m_to.sll_addr, mac.constData(), 6);
        if ((v4 || m_v6) && mac.size() == 6 && m_to.sll_ifindex > 0)
            m_fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(type));
    }
    ~PacketSender()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PacketSender(const PacketSender &) = delete;
    PacketSender &operator=(const PacketSender &) = delete;

    bool valid() const { return m_fd >= 0; }

    void send(const QByteArray &payload) const
    {
        const int addressLength = m_v6 ? 16 : 4;
        const QByteArray source(reinterpret_cast<const char *>(m_source), addressLength);
        const QByteArray destination(reinterpret_cast<const char *>(m_destination), addressLength);
        const quint16 length = quint16(8 + payload.size());
        QByteArray udp;
        append16(&udp, SourcePort);
        append16(&udp, m_port);
        append16(&udp, length);
        append16(&udp, 0);
        udp += payload;
        QByteArray pseudo = source + destination;
        if (m_v6) {
            append16(&pseudo, 0);
            append16(&pseudo, length);
            pseudo += QByteArray::fromHex("00000011");
        } else {
            pseudo += QByteArray::fromHex("0011");
            append16(&pseudo, length);
        }
        // 0 says "no checksum"; one that sums to 0 is sent as 0xffff.
        const quint16 udpSum = checksum(pseudo + udp);
        udp[6] = char((udpSum ? udpSum : 0xffff) >> 8);
        udp[7] = char((udpSum ? udpSum : 0xffff) & 0xff);
        QByteArray packet;
        if (m_v6) {
            packet = QByteArray::fromHex("60000000");
            append16(&packet, length);
            packet += QByteArray::fromHex("1140"); // UDP, hop limit 64
            packet += source + destination;
        } else {
            packet = QByteArray::fromHex("4500");
            append16(&packet, quint16(20 + length));
            packet += QByteArray::fromHex("000040004011"); // don't fragment, TTL 64, UDP
            append16(&packet, 0);
            packet += source + destination;
            const quint16 headerSum = checksum(packet);
            packet[10] = char(headerSum >> 8);
            packet[11] = char(headerSum & 0xff);
        }
        packet += udp;
        ::sendto(m_fd, packet.constData(), size_t(packet.size()), 0, reinterpret_cast<const sockaddr *>(&m_to),
                 sizeof m_to);
    }

private:
    static constexpr quint16 SourcePort = 18160;
    int m_fd = -1;
    bool m_v6 = false;
    quint16 m_port;
    unsigned char m_source[16] = {};
    unsigned char m_destination[16] = {};
    sockaddr_ll m_to{};
};

// The layouts of links and routes around the bridge.
enum class Topology {
    SharedLink,
    DefaultDevice,
    ForgedSources,
    TwoLinks,
    SameMachine,
    FullTunnel,
    TwoLinksOneSubnet,
    LinuxBridge,
    PointToPointPeer,
    SecondaryAddresses,
    SecondNetwork,
    WireGuard,
    Overlay,
    AddressesWithoutSubnet,
    SeparateWires,
    OwnAcrossLinks,
    LeaseEnds,
    CardInBridge,
    Docking,
    Roaming,
    TunnelComesUp,
    PrivacyOneLink,
    PrivacyTwoLinks,
};

// The hardware addresses of the bridge's ends of the links that the test
// writes raw frames to, and the group addresses it writes them to.
const char BridgeMac[] = "00:00:5e:00:53:01";
const char WanMac[] = "00:00:5e:00:53:11";
const char BroadcastMac[] = "ff:ff:ff:ff:ff:ff";
const char AllNodesMac[] = "33:33:00:00:00:01";

struct Layout {
    QStringList roles;
    QStringList steps;
};

// The Linux bridge device of the bridge's LAN, with its port cvport, its
// addresses and a hardware address of its own (so that the LAN's neighbour
// caches still hold when it is made anew).
QStringList linuxBridgeDevice()
{
    return {
        QStringLiteral("bridge link add cvbr address %1 type bridge").arg(QLatin1String(BridgeMac)),
        QStringLiteral("bridge link set cvport master cvbr"),
        QStringLiteral("bridge addr add 192.0.2.1/24 dev cvbr"),
        QStringLiteral("bridge addr add 2001:db8:a::1/64 dev cvbr nodad"),
        QStringLiteral("bridge addr add fe80::1/64 dev cvbr nodad"),
        QStringLiteral("bridge link set cvbr up"),
    };
}

// The same device removed and made anew under its name, with a new index,
// as a network manager does when it restarts or a bridged adapter returns.
QStringList linuxBridgeRemade()
{
    return QStringList{QStringLiteral("bridge link del cvbr")} + linuxBridgeDevice();
}

Layout layout(Topology topology)
{
    switch (topology) {
    case Topology::SharedLink:
        return {{QStringLiteral("bridge"), QStringLiteral("peer")},
                {
                    QStringLiteral("bridge link add cvbridge type veth peer name cvpeer netns @peer"),
                    // The shared link.
                    QStringLiteral("bridge addr add 192.0.2.1/24 dev cvbridge"),
                    QStringLiteral("peer addr add 192.0.2.2/24 dev cvpeer"),
                    QStringLiteral("bridge addr add 2001:db8:a::1/64 dev cvbridge nodad"),
                    QStringLiteral("peer addr add 2001:db8:a::2/64 dev cvpeer nodad"),
                    QStringLiteral("bridge addr add fe80::1/64 dev cvbridge nodad"),
                    QStringLiteral("peer addr add fe80::2/64 dev cvpeer nodad"),
                    // Behind the peer as a gateway.
                    QStringLiteral("peer addr add 198.51.100.7/32 dev cvpeer"),
                    QStringLiteral("peer addr add 2001:db8:b::7/128 dev cvpeer nodad"),
                    // A prefix routed to the link without a gateway.
                    QStringLiteral("peer addr add 203.0.113.9/32 dev cvpeer"),
                    QStringLiteral("peer addr add 2001:db8:c::9/128 dev cvpeer nodad"),
                    QStringLiteral("bridge link set cvbridge up"),
                    QStringLiteral("peer link set cvpeer up"),
                    QStringLiteral("bridge route add 198.51.100.0/24 via 192.0.2.2"),
                    QStringLiteral("bridge -6 route add 2001:db8:b::/64 via 2001:db8:a::2"),
                    QStringLiteral("bridge route add 203.0.113.0/24 dev cvbridge"),
                    QStringLiteral("bridge -6 route add 2001:db8:c::/64 dev cvbridge"),
                }};
    case Topology::DefaultDevice:
        // A point-to-point link as pppd leaves it: a /30 (and a /64) of the
        // link's own, and the default routes to the link without a gateway.
        // The peer also holds addresses outside both prefixes. Reverse path
        // filtering is off, as the kernel's own default has it, so that a
        // subnet broadcast source reaches the program (loose filtering drops
        // it: its route back is a broadcast one).
        return {{QStringLiteral("bridge"), QStringLiteral("peer")},
                {
                    QStringLiteral("bridge link add cvbridge address %1 type veth peer name cvpeer netns @peer")
                        .arg(QLatin1String(BridgeMac)),
                    QStringLiteral("bridge addr add 198.51.100.1/30 dev cvbridge"),
                    QStringLiteral("peer addr add 198.51.100.2/30 dev cvpeer"),
                    QStringLiteral("bridge addr add 2001:db8:f::1/64 dev cvbridge nodad"),
                    QStringLiteral("peer addr add 2001:db8:f::2/64 dev cvpeer nodad"),
                    QStringLiteral("bridge addr add fe80::1/64 dev cvbridge nodad"),
                    QStringLiteral("peer addr add fe80::2/64 dev cvpeer nodad"),
                    QStringLiteral("peer addr add 203.0.113.9/32 dev cvpeer"),
                    QStringLiteral("peer addr add 2001:db8:ff::9/128 dev cvpeer nodad"),
                    QStringLiteral("bridge link set cvbridge up"),
                    QStringLiteral("peer link set cvpeer up"),
                    QStringLiteral("bridge route add default dev cvbridge"),
                    QStringLiteral("bridge -6 route add default dev cvbridge"),
                    QStringLiteral("bridge sysctl net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0"
                                   " net.ipv4.conf.cvbridge.rp_filter=0"),
                }};
    case Topology::ForgedSources:
        // A LAN (the bridge at .1, a host at .77 to .79) and a WAN with the
        // default routes through a router. The router's loopback holds the
        // LAN host's addresses and the bridge's LAN addresses, so that its
        // sockets can send from them. Loose reverse path filtering, as
        // desktop distributions ship it, lets a LAN source in from the WAN.
        // The kernel drops IPv4 from the WAN with the bridge's own address
        // as source (accept_local is off); IPv6 has no such check.
        return {{QStringLiteral("bridge"), QStringLiteral("lan"), QStringLiteral("router")},
                {
                    QStringLiteral("bridge link add cvlan type veth peer name cvlanhost netns @lan"),
                    QStringLiteral("bridge link add cvwan address %1 type veth peer name cvrouter netns @router")
                        .arg(QLatin1String(WanMac)),
                    QStringLiteral("bridge addr add 10.241.0.1/24 dev cvlan"),
                    QStringLiteral("bridge addr add 2001:db8:41::1/64 dev cvlan nodad"),
                    QStringLiteral("lan addr add 10.241.0.77/24 dev cvlanhost"),
                    QStringLiteral("lan addr add 10.241.0.78/24 dev cvlanhost"),
                    QStringLiteral("lan addr add 10.241.0.79/24 dev cvlanhost"),
                    QStringLiteral("lan addr add 2001:db8:41::77/64 dev cvlanhost nodad"),
                    QStringLiteral("lan addr add 2001:db8:41::78/64 dev cvlanhost nodad"),
                    QStringLiteral("bridge addr add 203.0.113.2/24 dev cvwan"),
                    QStringLiteral("bridge addr add 2001:db8:e::2/64 dev cvwan nodad"),
                    QStringLiteral("router addr add 203.0.113.1/24 dev cvrouter"),
                    QStringLiteral("router addr add 2001:db8:e::1/64 dev cvrouter nodad"),
                    QStringLiteral("router addr add 10.241.0.77/32 dev lo"),
                    QStringLiteral("router addr add 2001:db8:41::77/128 dev lo nodad"),
                    QStringLiteral("router addr add 10.241.0.1/32 dev lo"),
                    QStringLiteral("router addr add 2001:db8:41::1/128 dev lo nodad"),
                    QStringLiteral("bridge link set cvlan up"),
                    QStringLiteral("bridge link set cvwan up"),
                    QStringLiteral("lan link set cvlanhost up"),
                    QStringLiteral("router link set cvrouter up"),
                    QStringLiteral("bridge route add default via 203.0.113.1"),
                    QStringLiteral("bridge -6 route add default via 2001:db8:e::1"),
                    QStringLiteral("bridge sysctl net.ipv4.conf.all.rp_filter=2 net.ipv4.conf.default.rp_filter=2"
                                   " net.ipv4.conf.cvlan.rp_filter=2 net.ipv4.conf.cvwan.rp_filter=2"),
                }};
    case Topology::TwoLinks:
        // Link A holds 192.0.2.0/24 and 169.254.0.0/16, link B 198.51.100.0/24;
        // a host on each, the one on B with a 169.254 address too, and
        // fe80::2 on both. Loose reverse path filtering lets B's 169.254
        // source in (strict filtering drops it: its route back is on A).
        return {{QStringLiteral("bridge"), QStringLiteral("peera"), QStringLiteral("peerb")},
                {
                    QStringLiteral("bridge link add cva type veth peer name cvpa netns @peera"),
                    QStringLiteral("bridge link add cvb type veth peer name cvpb netns @peerb"),
                    QStringLiteral("bridge addr add 192.0.2.1/24 dev cva"),
                    QStringLiteral("bridge addr add 169.254.1.1/16 dev cva"),
                    QStringLiteral("bridge addr add fe80::1/64 dev cva nodad"),
                    QStringLiteral("peera addr add 192.0.2.2/24 dev cvpa"),
                    QStringLiteral("peera addr add 169.254.7.8/16 dev cvpa"),
                    QStringLiteral("peera addr add fe80::2/64 dev cvpa nodad"),
                    QStringLiteral("bridge addr add 198.51.100.1/24 dev cvb"),
                    QStringLiteral("bridge addr add fe80::1/64 dev cvb nodad"),
                    QStringLiteral("peerb addr add 198.51.100.2/24 dev cvpb"),
                    QStringLiteral("peerb addr add 169.254.7.7/16 dev cvpb"),
                    QStringLiteral("peerb addr add fe80::2/64 dev cvpb nodad"),
                    QStringLiteral("bridge link set cva up"),
                    QStringLiteral("bridge link set cvb up"),
                    QStringLiteral("peera link set cvpa up"),
                    QStringLiteral("peerb link set cvpb up"),
                    QStringLiteral("bridge sysctl net.ipv4.conf.all.rp_filter=2 net.ipv4.conf.default.rp_filter=2"
                                   " net.ipv4.conf.cva.rp_filter=2 net.ipv4.conf.cvb.rp_filter=2"),
                }};
    case Topology::SameMachine:
        // The bridge's LAN link; programs of the bridge's own machine send
        // to its LAN addresses, which Linux delivers on that link, not on lo.
        return {{QStringLiteral("bridge"), QStringLiteral("peer")},
                {
                    QStringLiteral("bridge link add cvlan type veth peer name cvpeer netns @peer"),
                    QStringLiteral("bridge addr add 192.0.2.1/24 dev cvlan"),
                    QStringLiteral("bridge addr add 2001:db8:a::1/64 dev cvlan nodad"),
                    QStringLiteral("bridge addr add fe80::1/64 dev cvlan nodad"),
                    QStringLiteral("bridge link set cvlan up"),
                    QStringLiteral("peer link set cvpeer up"),
                }};
    case Topology::FullTunnel:
        // A LAN, and a VPN's tunnel that carries all of the internet: IPv4
        // as two /1 routes to the tunnel without a gateway (keeping the
        // default route), IPv6 as a default route in a table of its own that
        // a rule sends everything to. The VPN's far end holds internet
        // addresses behind it.
        return {{QStringLiteral("bridge"), QStringLiteral("lan"), QStringLiteral("vpn")},
                {
                    QStringLiteral("bridge link add cvlan type veth peer name cvlanhost netns @lan"),
                    QStringLiteral("bridge link add cvtun type veth peer name cvvpn netns @vpn"),
                    QStringLiteral("bridge addr add 192.168.7.1/24 dev cvlan"),
                    QStringLiteral("lan addr add 192.168.7.2/24 dev cvlanhost"),
                    QStringLiteral("bridge addr add 10.8.0.2/24 dev cvtun"),
                    QStringLiteral("bridge addr add 2001:db8:8::2/64 dev cvtun nodad"),
                    QStringLiteral("vpn addr add 10.8.0.1/24 dev cvvpn"),
                    QStringLiteral("vpn addr add 2001:db8:8::1/64 dev cvvpn nodad"),
                    QStringLiteral("vpn addr add 203.0.113.9/32 dev cvvpn"),
                    QStringLiteral("vpn addr add 2001:db8:ff::9/128 dev cvvpn nodad"),
                    QStringLiteral("bridge link set cvlan up"),
                    QStringLiteral("bridge link set cvtun up"),
                    QStringLiteral("lan link set cvlanhost up"),
                    QStringLiteral("vpn link set cvvpn up"),
                    QStringLiteral("bridge route add 0.0.0.0/1 dev cvtun"),
                    QStringLiteral("bridge route add 128.0.0.0/1 dev cvtun"),
                    QStringLiteral("bridge -6 route add default dev cvtun table 51820"),
                    QStringLiteral("bridge -6 rule add table 51820 priority 100"),
                    QStringLiteral("vpn route add default dev cvvpn"),
                    QStringLiteral("vpn -6 route add default dev cvvpn"),
                    QStringLiteral("bridge sysctl net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0"
                                   " net.ipv4.conf.cvtun.rp_filter=0"),
                }};
    case Topology::TwoLinksOneSubnet:
        // A laptop on Ethernet and Wi-Fi at once, both on the same LAN (a
        // Linux bridge in the LAN's namespace joins them): one subnet on two
        // links, their routes at metrics 100 and 600. Each link answers
        // only for its own addresses (arp_ignore), as a Wi-Fi and an
        // Ethernet card on separate hardware do.
        return {{QStringLiteral("bridge"), QStringLiteral("lan")},
                {
                    QStringLiteral("lan link add cvswitch type bridge"),
                    QStringLiteral("bridge link add cveth type veth peer name cvlaneth netns @lan"),
                    QStringLiteral("bridge link add cvwifi type veth peer name cvlanwifi netns @lan"),
                    QStringLiteral("lan link set cvlaneth master cvswitch"),
                    QStringLiteral("lan link set cvlanwifi master cvswitch"),
                    QStringLiteral("bridge sysctl net.ipv4.conf.all.arp_ignore=1"),
                    QStringLiteral("bridge addr add 192.0.2.1/24 dev cveth metric 100"),
                    QStringLiteral("bridge addr add 192.0.2.3/24 dev cvwifi metric 600"),
                    QStringLiteral("bridge addr add 2001:db8:a::1/64 dev cveth metric 100 nodad"),
                    QStringLiteral("bridge addr add 2001:db8:a::3/64 dev cvwifi metric 600 nodad"),
                    QStringLiteral("lan addr add 192.0.2.40/24 dev cvswitch"),
                    QStringLiteral("lan addr add 192.0.2.41/24 dev cvswitch"),
                    QStringLiteral("lan addr add 2001:db8:a::40/64 dev cvswitch nodad"),
                    QStringLiteral("lan addr add 2001:db8:a::41/64 dev cvswitch nodad"),
                    QStringLiteral("bridge link set cveth up"),
                    QStringLiteral("bridge link set cvwifi up"),
                    QStringLiteral("lan link set cvlaneth up"),
                    QStringLiteral("lan link set cvlanwifi up"),
                    QStringLiteral("lan link set cvswitch up"),
                    QStringLiteral("bridge sysctl net.ipv4.conf.all.rp_filter=2 net.ipv4.conf.default.rp_filter=2"
                                   " net.ipv4.conf.cveth.rp_filter=2 net.ipv4.conf.cvwifi.rp_filter=2"),
                }};
    case Topology::LinuxBridge:
        // The bridge's LAN address on a Linux bridge of its own (as on a
        // machine that hosts virtual machines).
        return {{QStringLiteral("bridge"), QStringLiteral("lan")},
                QStringList{
                    QStringLiteral("bridge link add cvport type veth peer name cvlanport netns @lan"),
                    QStringLiteral("bridge link set cvport up"),
                    QStringLiteral("lan addr add 192.0.2.2/24 dev cvlanport"),
                    QStringLiteral("lan addr add 2001:db8:a::2/64 dev cvlanport nodad"),
                    QStringLiteral("lan addr add fe80::2/64 dev cvlanport nodad"),
                    QStringLiteral("lan link set cvlanport up"),
                } + linuxBridgeDevice()};
    case Topology::PointToPointPeer:
        // PPPoE as pppd leaves it: the bridge's address with the far end
        // named as its peer, and the default routes to the link. The far
        // end also holds an address next to the peer's and one of the
        // internet.
        return {{QStringLiteral("bridge"), QStringLiteral("isp")},
                {
                    QStringLiteral("bridge link add cvppp type veth peer name cvisp netns @isp"),
                    QStringLiteral("bridge addr add 10.64.0.2 peer 10.64.0.1 dev cvppp"),
                    QStringLiteral("isp addr add 10.64.0.1 peer 10.64.0.2 dev cvisp"),
                    QStringLiteral("isp addr add 10.64.0.3/32 dev cvisp"),
                    QStringLiteral("isp addr add 203.0.113.9/32 dev cvisp"),
                    QStringLiteral("bridge link set cvppp up"),
                    QStringLiteral("isp link set cvisp up"),
                    QStringLiteral("bridge route add default dev cvppp"),
                    QStringLiteral("bridge sysctl net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0"
                                   " net.ipv4.conf.cvppp.rp_filter=0"),
                }};
    case Topology::SecondaryAddresses:
        // A second address on each family of the bridge's LAN link, which
        // the kernel does not choose as a source: the IPv4 one is secondary
        // in its subnet, the IPv6 one deprecated (as a privacy address is
        // once a newer one is preferred).
        return {{QStringLiteral("bridge"), QStringLiteral("peer")},
                {
                    QStringLiteral("bridge link add cvlan type veth peer name cvpeer netns @peer"),
                    QStringLiteral("bridge addr add 192.0.2.1/24 dev cvlan"),
                    QStringLiteral("bridge addr add 192.0.2.9/24 dev cvlan"),
                    QStringLiteral("bridge addr add 2001:db8:a::1/64 dev cvlan nodad"),
                    QStringLiteral("bridge addr add 2001:db8:a::9/64 dev cvlan nodad preferred_lft 0"),
                    QStringLiteral("peer addr add 192.0.2.2/24 dev cvpeer"),
                    QStringLiteral("peer addr add 192.0.2.3/24 dev cvpeer"),
                    QStringLiteral("peer addr add 2001:db8:a::2/64 dev cvpeer nodad"),
                    QStringLiteral("bridge link set cvlan up"),
                    QStringLiteral("peer link set cvpeer up"),
                }};
    case Topology::SecondNetwork:
        // A second network on the same wire, with a broadcast domain of its
        // own, on an interface of its own on both machines, as a VLAN is.
        // This kernel has no VLANs; a VXLAN over the LAN's link gives the
        // same shape.
        return {{QStringLiteral("bridge"), QStringLiteral("peer")},
                {
                    QStringLiteral("bridge link add cvlan type veth peer name cvpeer netns @peer"),
                    QStringLiteral("bridge sysctl net.ipv4.conf.all.rp_filter=2 net.ipv4.conf.default.rp_filter=2"
                                   " net.ipv4.conf.cvlan.rp_filter=2"),
                    QStringLiteral("bridge addr add 192.0.2.1/24 dev cvlan"),
                    QStringLiteral("bridge addr add 2001:db8:a::1/64 dev cvlan nodad"),
                    QStringLiteral("peer addr add 192.0.2.2/24 dev cvpeer"),
                    QStringLiteral("peer addr add 2001:db8:a::2/64 dev cvpeer nodad"),
                    QStringLiteral("bridge link add cvsub type vxlan id 10 local 192.0.2.1 remote 192.0.2.2 dstport"
                                   " 4789 dev cvlan"),
                    QStringLiteral("peer link add cvpsub type vxlan id 10 local 192.0.2.2 remote 192.0.2.1 dstport"
                                   " 4789 dev cvpeer"),
                    QStringLiteral("bridge addr add 10.20.0.1/24 dev cvsub"),
                    QStringLiteral("bridge addr add 2001:db8:20::1/64 dev cvsub nodad"),
                    QStringLiteral("peer addr add 10.20.0.2/24 dev cvpsub"),
                    QStringLiteral("peer addr add 2001:db8:20::2/64 dev cvpsub nodad"),
                    // An address of the LAN's subnet that the peer sends
                    // from on the second network.
                    QStringLiteral("peer addr add 192.0.2.5/32 dev cvpsub"),
                    QStringLiteral("bridge link set cvlan up"),
                    QStringLiteral("bridge link set cvsub up"),
                    QStringLiteral("peer link set cvpeer up"),
                    QStringLiteral("peer link set cvpsub up"),
                }};
    case Topology::WireGuard:
        // As wg-quick sets up `Address = 10.66.0.2/32, fd00:66::2/128` with
        // `AllowedIPs = 10.66.0.0/24, fd00:66::/64`: the addresses without a
        // subnet, the allowed IPs as routes to the interface. A veth stands
        // in for the tunnel (this kernel has no WireGuard); the peer holds
        // another host of the tunnel too.
        return {{QStringLiteral("bridge"), QStringLiteral("peer")},
                {
                    QStringLiteral("bridge link add cvwg type veth peer name cvwgpeer netns @peer"),
                    QStringLiteral("bridge addr add 10.66.0.2/32 dev cvwg"),
                    QStringLiteral("bridge addr add 2001:db8:66::2/128 dev cvwg nodad"),
                    QStringLiteral("peer addr add 10.66.0.1/32 dev cvwgpeer"),
                    QStringLiteral("peer addr add 10.66.0.7/32 dev cvwgpeer"),
                    QStringLiteral("peer addr add 2001:db8:66::1/128 dev cvwgpeer nodad"),
                    QStringLiteral("bridge link set cvwg up"),
                    QStringLiteral("peer link set cvwgpeer up"),
                    QStringLiteral("bridge route add 10.66.0.0/24 dev cvwg"),
                    QStringLiteral("bridge -6 route add 2001:db8:66::/64 dev cvwg"),
                    QStringLiteral("peer route add 10.66.0.0/24 dev cvwgpeer"),
                    QStringLiteral("peer -6 route add 2001:db8:66::/64 dev cvwgpeer"),
                }};
    case Topology::Overlay:
        // An overlay VPN: a /32 and a /128 on its interface, the overlay's
        // ranges as routes to it in a table of their own (52), which a rule
        // consults before the main table.
        return {{QStringLiteral("bridge"), QStringLiteral("peer")},
                {
                    QStringLiteral("bridge link add cvts type veth peer name cvtspeer netns @peer"),
                    QStringLiteral("bridge addr add 100.101.102.103/32 dev cvts"),
                    QStringLiteral("bridge addr add fd7a:115c:a1e0::5/128 dev cvts nodad"),
                    QStringLiteral("peer addr add 100.90.1.2/32 dev cvtspeer"),
                    QStringLiteral("peer addr add fd7a:115c:a1e0::9/128 dev cvtspeer nodad"),
                    QStringLiteral("bridge link set cvts up"),
                    QStringLiteral("peer link set cvtspeer up"),
                    QStringLiteral("bridge route add 100.64.0.0/10 dev cvts table 52"),
                    QStringLiteral("bridge -6 route add fd7a:115c:a1e0::/48 dev cvts table 52"),
                    QStringLiteral("bridge rule add priority 5270 table 52"),
                    QStringLiteral("bridge -6 rule add priority 5270 table 52"),
                    QStringLiteral("peer route add 100.64.0.0/10 dev cvtspeer"),
                    QStringLiteral("peer -6 route add fd7a:115c:a1e0::/48 dev cvtspeer"),
                }};
    case Topology::AddressesWithoutSubnet:
        // A LAN where the bridge's addresses come without a subnet: an IPv6
        // /128 from DHCPv6 with the /64 on-link from router advertisements
        // (proto ra), and an IPv4 /32 with an on-link route, as some DHCP
        // clients and cloud images set them.
        return {{QStringLiteral("bridge"), QStringLiteral("peer")},
                {
                    QStringLiteral("bridge link add cvlan type veth peer name cvpeer netns @peer"),
                    QStringLiteral("bridge addr add 10.67.0.10/32 dev cvlan"),
                    QStringLiteral("bridge addr add 2001:db8:cc::10/128 dev cvlan nodad"),
                    QStringLiteral("peer addr add 10.67.0.2/24 dev cvpeer"),
                    QStringLiteral("peer addr add 2001:db8:cc::2/64 dev cvpeer nodad"),
                    QStringLiteral("bridge link set cvlan up"),
                    QStringLiteral("peer link set cvpeer up"),
                    QStringLiteral("bridge route add 10.67.0.0/24 dev cvlan proto dhcp src 10.67.0.10 metric 100"),
                    QStringLiteral("bridge -6 route add 2001:db8:cc::/64 dev cvlan proto ra metric 100"),
                }};
    case Topology::SeparateWires:
        // Two cards on one subnet, each on a wire of its own that nothing
        // joins (a home Wi-Fi and a device LAN, both 192.168.77.0/24, and
        // 169.254/16 on both), the device LAN's route preferred (metric
        // 100 against 600). Loose reverse path filtering, as desktop
        // distributions ship it, lets the Wi-Fi's hosts in.
        return {{QStringLiteral("bridge"), QStringLiteral("wifi"), QStringLiteral("devices")},
                {
                    QStringLiteral("bridge link add cvwifi type veth peer name cvwifihost netns @wifi"),
                    QStringLiteral("bridge link add cvdev type veth peer name cvdevhost netns @devices"),
                    QStringLiteral("bridge sysctl net.ipv4.conf.all.rp_filter=2 net.ipv4.conf.default.rp_filter=2"
                                   " net.ipv4.conf.cvwifi.rp_filter=2 net.ipv4.conf.cvdev.rp_filter=2"),
                    QStringLiteral("bridge addr add 192.168.77.10/24 dev cvwifi metric 600"),
                    QStringLiteral("bridge addr add 192.168.77.20/24 dev cvdev metric 100"),
                    QStringLiteral("bridge addr add 169.254.1.10/16 dev cvwifi metric 600"),
                    QStringLiteral("bridge addr add 169.254.2.20/16 dev cvdev metric 100"),
                    QStringLiteral("bridge addr add 2001:db8:77::10/64 dev cvwifi metric 600 nodad"),
                    QStringLiteral("bridge addr add 2001:db8:77::20/64 dev cvdev metric 100 nodad"),
                    QStringLiteral("wifi addr add 192.168.77.40/24 dev cvwifihost"),
                    QStringLiteral("wifi addr add 169.254.7.40/16 dev cvwifihost"),
                    QStringLiteral("wifi addr add 2001:db8:77::40/64 dev cvwifihost nodad"),
                    QStringLiteral("devices addr add 192.168.77.41/24 dev cvdevhost"),
                    QStringLiteral("devices addr add 169.254.7.41/16 dev cvdevhost"),
                    QStringLiteral("devices addr add 2001:db8:77::41/64 dev cvdevhost nodad"),
                    QStringLiteral("bridge link set cvwifi up"),
                    QStringLiteral("bridge link set cvdev up"),
                    QStringLiteral("wifi link set cvwifihost up"),
                    QStringLiteral("devices link set cvdevhost up"),
                }};
    case Topology::Docking:
        // The Wi-Fi of SeparateWires alone at first; the dock's card, on a
        // wire of its own to the device LAN, comes up later with the same
        // subnets and the preferred routes (see docked()).
        return {{QStringLiteral("bridge"), QStringLiteral("wifi"), QStringLiteral("devices")},
                {
                    QStringLiteral("bridge link add cvwifi type veth peer name cvwifihost netns @wifi"),
                    QStringLiteral("bridge link add cvdock type veth peer name cvdockhost netns @devices"),
                    QStringLiteral("bridge sysctl net.ipv4.conf.all.rp_filter=2 net.ipv4.conf.default.rp_filter=2"
                                   " net.ipv4.conf.cvwifi.rp_filter=2 net.ipv4.conf.cvdock.rp_filter=2"),
                    QStringLiteral("bridge addr add 192.168.77.10/24 dev cvwifi metric 600"),
                    QStringLiteral("bridge addr add 2001:db8:77::10/64 dev cvwifi metric 600 nodad"),
                    QStringLiteral("wifi addr add 192.168.77.40/24 dev cvwifihost"),
                    QStringLiteral("wifi addr add 2001:db8:77::40/64 dev cvwifihost nodad"),
                    QStringLiteral("devices addr add 192.168.77.41/24 dev cvdockhost"),
                    QStringLiteral("devices addr add 2001:db8:77::41/64 dev cvdockhost nodad"),
                    QStringLiteral("bridge link set cvwifi up"),
                    QStringLiteral("wifi link set cvwifihost up"),
                    QStringLiteral("devices link set cvdockhost up"),
                }};
    case Topology::PrivacyOneLink:
    case Topology::PrivacyTwoLinks: {
        // A laptop on Ethernet (and Wi-Fi) to one LAN, a Linux bridge in the
        // LAN's namespace joining the two, one /64 on both with the routes
        // at metrics 100 and 600, and privacy addresses as desktops have
        // them (use_tempaddr=2): the kernel makes a temporary address beside
        // each stable one and prefers it as a source.
        const bool two = topology == Topology::PrivacyTwoLinks;
        QStringList steps{
            QStringLiteral("lan link add cvlanbr type bridge"),
            QStringLiteral("lan link set cvlanbr up"),
            QStringLiteral("bridge link add cveth type veth peer name cvethlan netns @lan"),
            QStringLiteral("lan link set cvethlan master cvlanbr"),
            QStringLiteral("lan link set cvethlan up"),
            // No duplicate address detection, so that the temporary
            // addresses serve at once.
            QStringLiteral("bridge sysctl net.ipv6.conf.cveth.use_tempaddr=2 net.ipv6.conf.cveth.dad_transmits=0"),
            QStringLiteral("bridge link set cveth up"),
            // As router advertisements leave them: lifetimes, and the
            // kernel's temporary addresses made from them.
            QStringLiteral("bridge -6 addr add 2001:db8:88::10/64 dev cveth metric 100 mngtmpaddr nodad "
                           "valid_lft 3600 preferred_lft 1800"),
            QStringLiteral("lan -6 addr add 2001:db8:88::40/64 dev cvlanbr nodad"),
        };
        if (two)
            steps << QStringLiteral("bridge link add cvwlan2 type veth peer name cvwlanlan netns @lan")
                  << QStringLiteral("lan link set cvwlanlan master cvlanbr")
                  << QStringLiteral("lan link set cvwlanlan up")
                  << QStringLiteral("bridge sysctl net.ipv6.conf.cvwlan2.use_tempaddr=2 "
                                    "net.ipv6.conf.cvwlan2.dad_transmits=0")
                  << QStringLiteral("bridge link set cvwlan2 up")
                  << QStringLiteral("bridge -6 addr add 2001:db8:88::20/64 dev cvwlan2 metric 600 mngtmpaddr nodad "
                                    "valid_lft 3600 preferred_lft 1800");
        return {{QStringLiteral("bridge"), QStringLiteral("lan")}, steps};
    }
    case Topology::TunnelComesUp:
        // WireGuard's layout (see WireGuard), its interface there but not
        // yet brought up by wg-quick (see tunnelUp()).
        return {{QStringLiteral("bridge"), QStringLiteral("peer")},
                {
                    QStringLiteral("bridge link add cvwgup type veth peer name cvwguppeer netns @peer"),
                    QStringLiteral("peer addr add 10.67.0.1/32 dev cvwguppeer"),
                    QStringLiteral("peer addr add 10.67.0.7/32 dev cvwguppeer"),
                    QStringLiteral("peer addr add 2001:db8:67::1/128 dev cvwguppeer nodad"),
                    QStringLiteral("peer link set cvwguppeer up"),
                    QStringLiteral("peer route add 10.67.0.0/24 dev cvwguppeer"),
                    QStringLiteral("peer -6 route add 2001:db8:67::/64 dev cvwguppeer"),
                }};
    case Topology::Roaming:
        // NetworkManager's way on a Wi-Fi: the address without the kernel's
        // prefix route (noprefixroute) and the route added on its own with
        // the connection's metric. Two networks in the air, one wire here:
        // the hosts of both have their addresses on it.
        return {{QStringLiteral("bridge"), QStringLiteral("air")},
                {
                    QStringLiteral("bridge link add cvwlan type veth peer name cvap netns @air"),
                    QStringLiteral("bridge addr add 192.168.5.10/24 dev cvwlan noprefixroute"),
                    QStringLiteral("bridge -6 addr add 2001:db8:5::10/64 dev cvwlan noprefixroute nodad"),
                    QStringLiteral("bridge link set cvwlan up"),
                    QStringLiteral("bridge route add 192.168.5.0/24 dev cvwlan proto kernel scope link src "
                                   "192.168.5.10 metric 600"),
                    QStringLiteral("bridge -6 route add 2001:db8:5::/64 dev cvwlan proto kernel metric 600"),
                    QStringLiteral("air addr add 192.168.5.7/24 dev cvap"),
                    QStringLiteral("air -6 addr add 2001:db8:5::7/64 dev cvap nodad"),
                    QStringLiteral("air addr add 10.20.0.7/24 dev cvap"),
                    QStringLiteral("air -6 addr add 2001:db8:20::7/64 dev cvap nodad"),
                    QStringLiteral("air link set cvap up"),
                }};
    case Topology::LeaseEnds:
        // A DHCP lease on the LAN's wire, with a route that a DHCP option (or
        // a VPN) put on the link without a source; three networks on the
        // wire, the hosts of each with an address there.
        return {{QStringLiteral("bridge"), QStringLiteral("lan")},
                {
                    QStringLiteral("bridge link add cvlease type veth peer name cvleasehost netns @lan"),
                    QStringLiteral("bridge addr add 10.50.0.1/24 dev cvlease"),
                    QStringLiteral("bridge link set cvlease up"),
                    QStringLiteral("bridge route add 10.77.0.0/24 dev cvlease"),
                    QStringLiteral("lan addr add 10.50.0.7/24 dev cvleasehost"),
                    QStringLiteral("lan addr add 10.77.0.5/24 dev cvleasehost"),
                    QStringLiteral("lan addr add 10.60.0.7/24 dev cvleasehost"),
                    QStringLiteral("lan link set cvleasehost up"),
                }};
    case Topology::CardInBridge:
        // A card with its own LAN address, as a container engine or libvirt
        // then adds to a bridge of its own and takes out again.
        return {{QStringLiteral("bridge"), QStringLiteral("lan")},
                {
                    QStringLiteral("bridge link add cvcard type veth peer name cvcardhost netns @lan"),
                    QStringLiteral("bridge addr add 10.51.0.1/24 dev cvcard"),
                    QStringLiteral("bridge -6 addr add 2001:db8:51::1/64 dev cvcard nodad"),
                    QStringLiteral("bridge link set cvcard up"),
                    QStringLiteral("lan addr add 10.51.0.7/24 dev cvcardhost"),
                    QStringLiteral("lan -6 addr add 2001:db8:51::7/64 dev cvcardhost nodad"),
                    QStringLiteral("lan link set cvcardhost up"),
                }};
    case Topology::OwnAcrossLinks:
        // Two cards of the bridge's, on links of their own: its programs
        // send from the address of one to the other's.
        return {{QStringLiteral("bridge"), QStringLiteral("peera"), QStringLiteral("peerb")},
                {
                    QStringLiteral("bridge link add cva type veth peer name cvpa netns @peera"),
                    QStringLiteral("bridge link add cvb type veth peer name cvpb netns @peerb"),
                    QStringLiteral("bridge addr add 10.68.0.1/24 dev cva"),
                    QStringLiteral("bridge addr add 2001:db8:68::1/64 dev cva nodad"),
                    QStringLiteral("bridge addr add 10.69.0.1/24 dev cvb"),
                    QStringLiteral("bridge addr add 2001:db8:69::1/64 dev cvb nodad"),
                    QStringLiteral("bridge link set cva up"),
                    QStringLiteral("bridge link set cvb up"),
                    QStringLiteral("peera link set cvpa up"),
                    QStringLiteral("peerb link set cvpb up"),
                }};
    }
    return {};
}

// Where reports to a sender's address arrive at a socket of the test's: at
// the sender's own (Self), at one bound to that address in the namespace of
// another role (the host whose address a forged sender uses), or nowhere.
const char *const Self = "";
const char *const Nowhere = nullptr;

struct Sender {
    const char *name;
    const char *role;    // the namespace it sends from
    const char *address; // its source address
    const char *bridge;  // the program's address as the sender reaches it
    const char *seenAs;  // the sender's address text in the program (a scope by its name)
    bool local;          // served while only the local network is
    bool any;            // served with accept_any_sender
    const char *reportsIn = Self;
    // Sent as raw frames on this interface of `role`, to this hardware
    // address, instead of from a socket.
    const char *link = nullptr;
    const char *nextHop = nullptr;
    // Never reaches the program: the kernel drops it, so nothing tells of
    // its refusal.
    bool droppedByKernel = false;
    // After the scene's changes (see Scene::afterwards): -1 as before,
    // 0 refused, 1 served.
    signed char after = -1;
    // The program's interface its reports must leave by, where another
    // one's routes would take them.
    const char *leavesBy = nullptr;
};

// Packets sent so far by an interface of the namespace this thread is in.
quint64 packetsSent(const char *interface)
{
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0)
        return 0;
    quint64 sent = 0;
    for (const ifaddrs *i = all; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_PACKET && i->ifa_data && !std::strcmp(i->ifa_name, interface))
            sent = static_cast<const rtnl_link_stats *>(i->ifa_data)->tx_packets;
    freeifaddrs(all);
    return sent;
}

struct Scene {
    const char *name;
    Topology topology;
    std::vector<Sender> senders;
    // Run with accept_any_sender too: the scenes of the addresses that
    // no setting lets in. The shapes of a network alone run without it.
    bool withAcceptAny = true;
    // Steps taken, while the program runs, once every sender has been dealt
    // with; then each one to be served (Sender::after) is served again and
    // the others are not.
    QStringList (*afterwards)() = nullptr;
};

// The lease ends: its address goes, and with it, unannounced, the route
// through the link without a source; a new lease gives another address with
// its route and a default route.
QStringList leaseEnds()
{
    return {QStringLiteral("bridge -4 addr flush dev cvlease"), QStringLiteral("bridge addr add 10.60.0.1/24 dev cvlease"),
            QStringLiteral("bridge route add default via 10.60.0.254")};
}

// A link of many names (more than a 4 KiB announcement holds) taken down and
// up: its IPv6 addresses go, and the network manager puts them back; its
// IPv4 route without a source goes unannounced, and stays away.
QStringList manyNamesDownAndUp()
{
    QStringList steps;
    for (int i = 0; i < 40; ++i)
        steps << QStringLiteral("bridge link property add dev cvbridge altname cvbridgealternative%1").arg(i);
    return steps + QStringList{QStringLiteral("bridge link set cvbridge down"), QStringLiteral("bridge link set cvbridge up"),
                               QStringLiteral("bridge addr add 2001:db8:a::1/64 dev cvbridge nodad")};
}

// The Ethernet's prefix routes replaced (NLM_F_REPLACE), as a network
// manager does when it renews them; the Wi-Fi's, of another metric, stay.
QStringList routeReplacedOnOneLink()
{
    return {QStringLiteral("bridge route replace 192.0.2.0/24 dev cveth metric 100 proto static src 192.0.2.1"),
            QStringLiteral("bridge -6 route replace 2001:db8:a::/64 dev cveth metric 100 proto static")};
}

// wg-quick down: the interface deleted, with its addresses and routes.
QStringList tunnelDown()
{
    return {QStringLiteral("bridge link del cvwg")};
}

// wg-quick up: the addresses without a subnet, the link up, the allowed IPs
// as routes to it.
QStringList tunnelUp()
{
    return {QStringLiteral("bridge addr add 10.67.0.2/32 dev cvwgup"),
            QStringLiteral("bridge -6 addr add 2001:db8:67::2/128 dev cvwgup nodad"),
            QStringLiteral("bridge link set cvwgup up"), QStringLiteral("bridge route add 10.67.0.0/24 dev cvwgup"),
            QStringLiteral("bridge -6 route add 2001:db8:67::/64 dev cvwgup")};
}

// The Wi-Fi roams to the other network: NetworkManager takes the old
// connection's address and route away and puts the new one's in place.
QStringList roams()
{
    return {QStringLiteral("bridge route del 192.168.5.0/24 dev cvwlan"),
            QStringLiteral("bridge -6 route del 2001:db8:5::/64 dev cvwlan"),
            QStringLiteral("bridge addr del 192.168.5.10/24 dev cvwlan"),
            QStringLiteral("bridge -6 addr del 2001:db8:5::10/64 dev cvwlan"),
            QStringLiteral("bridge addr add 10.20.0.10/24 dev cvwlan noprefixroute"),
            QStringLiteral("bridge -6 addr add 2001:db8:20::10/64 dev cvwlan noprefixroute nodad"),
            QStringLiteral("bridge route add 10.20.0.0/24 dev cvwlan proto kernel scope link src 10.20.0.10 metric 600"),
            QStringLiteral("bridge -6 route add 2001:db8:20::/64 dev cvwlan proto kernel metric 600")};
}

// The laptop docked: a second card to a LAN of the same subnets comes up,
// its routes preferred, while the Wi-Fi's clients are served.
QStringList docked()
{
    return {QStringLiteral("bridge addr add 192.168.77.20/24 dev cvdock metric 100"),
            QStringLiteral("bridge addr add 2001:db8:77::20/64 dev cvdock metric 100 nodad"),
            QStringLiteral("bridge link set cvdock up")};
}

// The card joins a bridge and leaves it (announced as RTM_DELLINK of family
// AF_BRIDGE), and the bridge goes.
QStringList cardJoinsAndLeaves()
{
    return {QStringLiteral("bridge link add cvtemp type bridge"), QStringLiteral("bridge link set cvtemp up"),
            QStringLiteral("bridge link set cvcard master cvtemp"), QStringLiteral("bridge link set cvcard nomaster"),
            QStringLiteral("bridge link del cvtemp")};
}

// A host on the LAN by each link of TwoLinksOneSubnet, on each family; the
// second link's get their reports out of it, not by the first one's route.
std::vector<Sender> twoLinksOneSubnetSenders()
{
    return {
        {"v4 over the first link", "lan", "192.0.2.40", "192.0.2.1", "::ffff:192.0.2.40", true, true},
        {"v4 over the second link", "lan", "192.0.2.41", "192.0.2.3", "::ffff:192.0.2.41", true, true, Self, nullptr,
         nullptr, false, -1, "cvwifi"},
        {"v6 over the first link", "lan", "2001:db8:a::40", "2001:db8:a::1", "2001:db8:a::40", true, true},
        {"v6 over the second link", "lan", "2001:db8:a::41", "2001:db8:a::3", "2001:db8:a::41", true, true, Self,
         nullptr, nullptr, false, -1, "cvwifi"},
    };
}

const Scene Scenes[] = {
    {"shared link",
     Topology::SharedLink,
     {
         {"v4 on the shared link", "peer", "192.0.2.2", "192.0.2.1", "::ffff:192.0.2.2", true, true},
         // Routed to the link without a gateway, as a VPN's pushed prefix
         // is: in no subnet of the link's addresses, but on the link.
         {"v4 device route", "peer", "203.0.113.9", "192.0.2.1", "::ffff:203.0.113.9", true, true},
         {"v4 behind a gateway", "peer", "198.51.100.7", "192.0.2.1", "::ffff:198.51.100.7", false, true},
         {"v6 on the shared link", "peer", "2001:db8:a::2", "2001:db8:a::1", "2001:db8:a::2", true, true},
         {"v6 device route", "peer", "2001:db8:c::9", "2001:db8:a::1", "2001:db8:c::9", true, true},
         {"v6 behind a gateway", "peer", "2001:db8:b::7", "2001:db8:a::1", "2001:db8:b::7", false, true},
         {"v6 link-local", "peer", "fe80::2%cvpeer", "fe80::1%cvpeer", "fe80::2%cvbridge", true, true},
     }},
    {"default route without a gateway",
     Topology::DefaultDevice,
     {
         {"v4 on the link's prefix", "peer", "198.51.100.2", "198.51.100.1", "::ffff:198.51.100.2", true, true},
         {"v4 outside every prefix", "peer", "203.0.113.9", "198.51.100.1", "::ffff:203.0.113.9", false, true},
         {"v6 on the link's prefix", "peer", "2001:db8:f::2", "2001:db8:f::1", "2001:db8:f::2", true, true},
         {"v6 outside every prefix", "peer", "2001:db8:ff::9", "2001:db8:f::1", "2001:db8:ff::9", false, true},
         {"v6 link-local", "peer", "fe80::2%cvpeer", "fe80::1%cvpeer", "fe80::2%cvbridge", true, true},
     }},
    {"unspecified source",
     Topology::DefaultDevice,
     {
         {"v4 on the link", "peer", "198.51.100.2", "198.51.100.1", "::ffff:198.51.100.2", true, true},
         {"v6 unspecified to the bridge", "peer", "::", "2001:db8:f::1", "::", false, false, Nowhere, "cvpeer",
          BridgeMac},
         // The kernel takes 0.0.0.0 only towards the limited broadcast.
         {"v4 unspecified to the limited broadcast", "peer", "0.0.0.0", "255.255.255.255", "::ffff:0.0.0.0", false,
          false, Nowhere, "cvpeer", BroadcastMac},
     }},
    {"multicast and broadcast",
     Topology::DefaultDevice,
     {
         {"v4 on the link", "peer", "198.51.100.2", "198.51.100.1", "::ffff:198.51.100.2", true, true},
         {"v6 unspecified to all nodes", "peer", "::", "ff02::1", "::", false, false, Nowhere, "cvpeer",
          AllNodesMac},
         {"v4 unspecified to the link's broadcast", "peer", "0.0.0.0", "198.51.100.3", "::ffff:0.0.0.0", false,
          false, Nowhere, "cvpeer", BroadcastMac},
         {"v4 the link's broadcast as source", "peer", "198.51.100.3", "198.51.100.1", "::ffff:198.51.100.3", false,
          false, Nowhere, "cvpeer", BridgeMac},
         {"v4 limited broadcast as source", "peer", "255.255.255.255", "198.51.100.1", "::ffff:255.255.255.255",
          false, false, Nowhere, "cvpeer", BridgeMac},
         {"v4 multicast source", "peer", "224.0.0.9", "198.51.100.1", "::ffff:224.0.0.9", false, false, Nowhere,
          "cvpeer", BridgeMac},
         {"v6 multicast source", "peer", "ff02::1", "2001:db8:f::1", "ff02::1", false, false, Nowhere, "cvpeer",
          BridgeMac},
     }},
    {"forged sources",
     Topology::ForgedSources,
     {
         {"v4 LAN client", "lan", "10.241.0.78", "10.241.0.1", "::ffff:10.241.0.78", true, true},
         {"v6 LAN client", "lan", "2001:db8:41::78", "2001:db8:41::1", "2001:db8:41::78", true, true},
         {"v4 LAN host's address from the WAN", "router", "10.241.0.77", "203.0.113.2", "::ffff:10.241.0.77", false,
          true, "lan"},
         {"v6 LAN host's address from the WAN", "router", "2001:db8:41::77", "2001:db8:e::2", "2001:db8:41::77",
          false, true, "lan"},
         // Dropped by the kernel (a local source from outside, accept_local
         // off), whatever the settings: the program counts on it.
         {"v4 the bridge's own address from the WAN", "router", "10.241.0.1", "203.0.113.2", "::ffff:10.241.0.1",
          false, false, Nowhere, nullptr, nullptr, true},
         // Linux has no such check for IPv6: the program takes the machine's
         // own IPv6 address only on the card that holds it.
         {"v6 the bridge's own address from the WAN", "router", "2001:db8:41::1", "2001:db8:e::2", "2001:db8:41::1",
          false, true, Nowhere},
     }},
    {"IPv4-mapped sources over IPv6",
     Topology::ForgedSources,
     {
         {"v4 LAN client", "lan", "10.241.0.78", "10.241.0.1", "::ffff:10.241.0.78", true, true},
         {"v6 mapped LAN host from the WAN", "router", "::ffff:10.241.0.79", "2001:db8:e::2", "::ffff:10.241.0.79",
          false, true, "lan", "cvrouter", WanMac},
         {"v6 mapped loopback from the WAN", "router", "::ffff:127.0.0.1", "2001:db8:e::2", "::ffff:127.0.0.1", false,
          true, Nowhere, "cvrouter", WanMac},
         {"v6 mapped unspecified from the WAN", "router", "::ffff:0.0.0.0", "2001:db8:e::2", "::ffff:0.0.0.0", false,
          false, Nowhere, "cvrouter", WanMac},
     }},
    {"link-local on two links",
     Topology::TwoLinks,
     {
         {"v4 link-local on its link", "peera", "169.254.7.8", "169.254.1.1", "::ffff:169.254.7.8", true, true},
         // Its reports would go out on link A, where nobody has the address.
         {"v4 link-local on the other link", "peerb", "169.254.7.7", "198.51.100.1", "::ffff:169.254.7.7", false,
          true, Nowhere},
         {"v6 link-local on link A", "peera", "fe80::2%cvpa", "fe80::1%cvpa", "fe80::2%cva", true, true},
         {"v6 link-local on link B, the same address", "peerb", "fe80::2%cvpb", "fe80::1%cvpb", "fe80::2%cvb", true,
          true},
     }},
    {"the same machine through its own LAN addresses",
     Topology::SameMachine,
     {
         {"v4 to the LAN address", "bridge", "192.0.2.1", "192.0.2.1", "::ffff:192.0.2.1", true, true},
         {"v6 to the LAN address", "bridge", "2001:db8:a::1", "2001:db8:a::1", "2001:db8:a::1", true, true},
         {"v6 to the link-local address", "bridge", "fe80::1%cvlan", "fe80::1%cvlan", "fe80::1%cvlan", true, true},
     },
     false},
    {"a full tunnel",
     Topology::FullTunnel,
     {
         {"v4 on the LAN", "lan", "192.168.7.2", "192.168.7.1", "::ffff:192.168.7.2", true, true},
         {"v4 the tunnel's far end", "vpn", "10.8.0.1", "10.8.0.2", "::ffff:10.8.0.1", true, true},
         {"v6 the tunnel's far end", "vpn", "2001:db8:8::1", "2001:db8:8::2", "2001:db8:8::1", true, true},
         {"v4 the internet through two /1 routes", "vpn", "203.0.113.9", "10.8.0.2", "::ffff:203.0.113.9", false,
          true},
         {"v6 the internet through a table of its own", "vpn", "2001:db8:ff::9", "2001:db8:8::2", "2001:db8:ff::9",
          false, true},
     },
     false},
    {"two links on one subnet",
     Topology::TwoLinksOneSubnet,
     twoLinksOneSubnetSenders(),
     false},
    {"a Linux bridge, removed and made anew",
     Topology::LinuxBridge,
     {
         {"v4 through the bridge", "lan", "192.0.2.2", "192.0.2.1", "::ffff:192.0.2.2", true, true},
         {"v6 through the bridge", "lan", "2001:db8:a::2", "2001:db8:a::1", "2001:db8:a::2", true, true},
         {"v6 link-local through the bridge", "lan", "fe80::2%cvlanport", "fe80::1%cvlanport", "fe80::2%cvbr", true,
          true},
     },
     false, linuxBridgeRemade},
    {"a second network on the LAN's wire, as a VLAN is",
     Topology::SecondNetwork,
     {
         {"v4 on the second network", "peer", "10.20.0.2", "10.20.0.1", "::ffff:10.20.0.2", true, true},
         {"v6 on the second network", "peer", "2001:db8:20::2", "2001:db8:20::1", "2001:db8:20::2", true, true},
         {"v4 on the LAN", "peer", "192.0.2.2", "192.0.2.1", "::ffff:192.0.2.2", true, true},
         {"v4 of the LAN's subnet, on the second network", "peer", "192.0.2.5", "10.20.0.1", "::ffff:192.0.2.5",
          false, true},
     },
     false},
    {"a point-to-point link with its peer",
     Topology::PointToPointPeer,
     {
         {"v4 the peer", "isp", "10.64.0.1", "10.64.0.2", "::ffff:10.64.0.1", true, true},
         {"v4 next to the peer", "isp", "10.64.0.3", "10.64.0.2", "::ffff:10.64.0.3", false, true},
         {"v4 the internet behind it", "isp", "203.0.113.9", "10.64.0.2", "::ffff:203.0.113.9", false, true},
     },
     false},
    {"WireGuard as wg-quick sets it up",
     Topology::WireGuard,
     {
         {"v4 the peer", "peer", "10.66.0.1", "10.66.0.2", "::ffff:10.66.0.1", true, true},
         {"v4 another host of the tunnel", "peer", "10.66.0.7", "10.66.0.2", "::ffff:10.66.0.7", true, true},
         {"v6 the peer", "peer", "2001:db8:66::1", "2001:db8:66::2", "2001:db8:66::1", true, true},
     },
     false},
    {"an overlay VPN with its routes in a table of their own",
     Topology::Overlay,
     {
         {"v4 another node", "peer", "100.90.1.2", "100.101.102.103", "::ffff:100.90.1.2", true, true},
         {"v6 another node", "peer", "fd7a:115c:a1e0::9", "fd7a:115c:a1e0::5", "fd7a:115c:a1e0::9", true, true},
     },
     false},
    {"a LAN of a /32 and a /128 with on-link routes",
     Topology::AddressesWithoutSubnet,
     {
         {"v4 on the route's subnet", "peer", "10.67.0.2", "10.67.0.10", "::ffff:10.67.0.2", true, true},
         {"v6 on the advertised prefix", "peer", "2001:db8:cc::2", "2001:db8:cc::10", "2001:db8:cc::2", true, true},
     },
     false},
    {"two cards on one subnet, each on a wire of its own",
     Topology::SeparateWires,
     {
         {"v4 on the Wi-Fi", "wifi", "192.168.77.40", "192.168.77.10", "::ffff:192.168.77.40", true, true},
         {"v4 on the device LAN", "devices", "192.168.77.41", "192.168.77.20", "::ffff:192.168.77.41", true, true},
         {"v4 link-local on the Wi-Fi", "wifi", "169.254.7.40", "169.254.1.10", "::ffff:169.254.7.40", true, true},
         {"v4 link-local on the device LAN", "devices", "169.254.7.41", "169.254.2.20", "::ffff:169.254.7.41", true,
          true},
         {"v6 on the Wi-Fi", "wifi", "2001:db8:77::40", "2001:db8:77::10", "2001:db8:77::40", true, true},
         {"v6 on the device LAN", "devices", "2001:db8:77::41", "2001:db8:77::20", "2001:db8:77::41", true, true},
     },
     false},
    {"the machine to itself across its links",
     Topology::OwnAcrossLinks,
     {
         {"v4 from card B's address to card A's", "bridge", "10.69.0.1", "10.68.0.1", "::ffff:10.69.0.1", true, true},
         // Not for IPv6, where from another card it may be a forger's.
         {"v6 from card B's address to card A's", "bridge", "2001:db8:69::1", "2001:db8:68::1", "2001:db8:69::1", false,
          true},
         {"v6 from card A's address to card A's", "bridge", "2001:db8:68::1", "2001:db8:68::1", "2001:db8:68::1", true,
          true},
         {"v4 loopback to card A's address", "bridge", "127.0.0.1", "10.68.0.1", "::ffff:127.0.0.1", true, true},
         {"v6 loopback to card A's address", "bridge", "::1", "2001:db8:68::1", "::1", true, true},
     },
     false},
    {"a DHCP lease that ends while the program runs",
     Topology::LeaseEnds,
     {
         {"v4 of the lease", "lan", "10.50.0.7", "10.50.0.1", "::ffff:10.50.0.7", true, true, Self, nullptr, nullptr,
          false, 0},
         // Sent to the next lease's address, which the machine does not
         // have before.
         {"v4 of the next lease", "lan", "10.60.0.7", "10.60.0.1", "::ffff:10.60.0.7", false, true, Self, nullptr,
          nullptr, true, 1},
         // On the link by the route that went with the lease.
         {"v4 of the route without a source", "lan", "10.77.0.5", "10.60.0.1", "::ffff:10.77.0.5", false, true, Self,
          nullptr, nullptr, true, 0},
     },
     false, leaseEnds},
    {"privacy addresses on one link",
     Topology::PrivacyOneLink,
     {
         {"v6 to the stable address", "lan", "2001:db8:88::40", "2001:db8:88::10", "2001:db8:88::40", true, true},
     },
     false},
    {"privacy addresses on two links to one subnet",
     Topology::PrivacyTwoLinks,
     {
         {"v6 to the Ethernet's stable address", "lan", "2001:db8:88::40", "2001:db8:88::10", "2001:db8:88::40", true,
          true, Self, nullptr, nullptr, false, -1, "cveth"},
     },
     false},
    {"privacy addresses, to the Wi-Fi's stable address",
     Topology::PrivacyTwoLinks,
     {
         {"v6 to the Wi-Fi's stable address", "lan", "2001:db8:88::40", "2001:db8:88::20", "2001:db8:88::40", true,
          true, Self, nullptr, nullptr, false, -1, "cvwlan2"},
     },
     false},
    {"a link of many names taken down and up while the program runs",
     Topology::SharedLink,
     {
         {"v4 on the shared link", "peer", "192.0.2.2", "192.0.2.1", "::ffff:192.0.2.2", true, true, Self, nullptr,
          nullptr, false, 1},
         {"v4 device route", "peer", "203.0.113.9", "192.0.2.1", "::ffff:203.0.113.9", true, true, Self, nullptr,
          nullptr, false, 0},
         {"v4 behind a gateway", "peer", "198.51.100.7", "192.0.2.1", "::ffff:198.51.100.7", false, true},
         {"v6 on the shared link", "peer", "2001:db8:a::2", "2001:db8:a::1", "2001:db8:a::2", true, true, Self,
          nullptr, nullptr, false, 1},
     },
     false, manyNamesDownAndUp},
    {"a route replaced on one of two links to one subnet while the program runs",
     Topology::TwoLinksOneSubnet,
     twoLinksOneSubnetSenders(),
     false, routeReplacedOnOneLink},
    {"wg-quick down while the program runs",
     Topology::WireGuard,
     {
         // The machine itself, served throughout.
         {"v4 loopback", "bridge", "127.0.0.1", "127.0.0.1", "::ffff:127.0.0.1", true, true},
         // Served until the tunnel goes, then given nothing more.
         {"v4 the peer", "peer", "10.66.0.1", "10.66.0.2", "::ffff:10.66.0.1", true, true, Self, nullptr, nullptr,
          false, 0},
         {"v6 the peer", "peer", "2001:db8:66::1", "2001:db8:66::2", "2001:db8:66::1", true, true, Self, nullptr,
          nullptr, false, 0},
     },
     false, tunnelDown},
    {"wg-quick up while the program runs",
     Topology::TunnelComesUp,
     {
         // The machine itself, served throughout.
         {"v4 loopback", "bridge", "127.0.0.1", "127.0.0.1", "::ffff:127.0.0.1", true, true},
         // Sent to the tunnel's address, which the machine has once it is up.
         {"v4 the peer", "peer", "10.67.0.1", "10.67.0.2", "::ffff:10.67.0.1", false, true, Self, nullptr, nullptr,
          true, 1},
         {"v4 another host of the tunnel", "peer", "10.67.0.7", "10.67.0.2", "::ffff:10.67.0.7", false, true, Self,
          nullptr, nullptr, true, 1},
         {"v6 the peer", "peer", "2001:db8:67::1", "2001:db8:67::2", "2001:db8:67::1", false, true, Self, nullptr,
          nullptr, true, 1},
     },
     false, tunnelUp},
    {"a Wi-Fi that roams to another network, as NetworkManager sets it up",
     Topology::Roaming,
     {
         {"v4 of the first network", "air", "192.168.5.7", "192.168.5.10", "::ffff:192.168.5.7", true, true, Self,
          nullptr, nullptr, false, 0},
         {"v6 of the first network", "air", "2001:db8:5::7", "2001:db8:5::10", "2001:db8:5::7", true, true, Self,
          nullptr, nullptr, false, 0},
         // Sent to the address the machine has once it roamed.
         {"v4 of the second network", "air", "10.20.0.7", "10.20.0.10", "::ffff:10.20.0.7", false, true, Self, nullptr,
          nullptr, true, 1},
         {"v6 of the second network", "air", "2001:db8:20::7", "2001:db8:20::10", "2001:db8:20::7", false, true, Self,
          nullptr, nullptr, true, 1},
     },
     false, roams},
    {"docking: a second card to the same subnets comes up",
     Topology::Docking,
     {
         {"v4 on the Wi-Fi", "wifi", "192.168.77.40", "192.168.77.10", "::ffff:192.168.77.40", true, true},
         {"v6 on the Wi-Fi", "wifi", "2001:db8:77::40", "2001:db8:77::10", "2001:db8:77::40", true, true},
         // Sent to the dock's addresses, which the machine has once docked.
         {"v4 on the dock's LAN", "devices", "192.168.77.41", "192.168.77.20", "::ffff:192.168.77.41", false, true, Self,
          nullptr, nullptr, true, 1},
         {"v6 on the dock's LAN", "devices", "2001:db8:77::41", "2001:db8:77::20", "2001:db8:77::41", false, true, Self,
          nullptr, nullptr, true, 1},
     },
     false, docked},
    {"a card that joins a bridge and leaves it",
     Topology::CardInBridge,
     {
         {"v4 on the card's LAN", "lan", "10.51.0.7", "10.51.0.1", "::ffff:10.51.0.7", true, true},
         {"v6 on the card's LAN", "lan", "2001:db8:51::7", "2001:db8:51::1", "2001:db8:51::7", true, true},
     },
     false, cardJoinsAndLeaves},
    {"replies from the address the client sent to",
     Topology::SecondaryAddresses,
     {
         {"v4 to the secondary address", "peer", "192.0.2.2", "192.0.2.9", "::ffff:192.0.2.2", true, true},
         {"v6 to the deprecated address", "peer", "2001:db8:a::2", "2001:db8:a::9", "2001:db8:a::2", true, true},
         {"v4 to the primary address", "peer", "192.0.2.3", "192.0.2.1", "::ffff:192.0.2.3", true, true},
     },
     false},
};

// The IPv4 address of an IPv4-mapped one, for a socket that listens there.
QString listenAddress(const char *address)
{
    const QString text = QString::fromLatin1(address);
    return text.startsWith(QLatin1String("::ffff:")) && text.contains(QLatin1Char('.')) ? text.mid(7) : text;
}

// One sender of a scene: what it sends from, and the socket (its own or
// another host's) where reports to its address arrive.
struct Endpoint {
    std::unique_ptr<StreamClient> socket;
    std::unique_ptr<PacketSender> packet;
    std::unique_ptr<StreamClient> listener;
    StreamClient *reports = nullptr;

    bool valid() const
    {
        return (socket ? socket->valid() : packet && packet->valid()) && (!listener || listener->valid());
    }
    void send(const QByteArray &datagram) const
    {
        if (socket)
            socket->send(datagram);
        else
            packet->send(datagram);
    }
    void keepAlive() const { send(QByteArray::fromHex("a0a04b41")); }
};

// A payload numbered by its sender.
QByteArray payload(int number)
{
    return QByteArray::fromHex("a0a0") + QByteArray(1, char(0x40 + number)) + QByteArray(9, 0);
}
// The number of the payload that follows all the others.
constexpr int Last = -1;
} // namespace

class TestProgramNetns : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // The scenes of the senders' addresses (with and without
    // accept_any_sender), and the shapes of a network (a ctest entry of
    // their own, run beside).
    void senders_data();
    void senders();
    void shapes_data();
    void shapes() { senders(); }
    void cleanupTestCase() { namespaces.clear(); }

private:
    // The namespaces of a layout, made when a test first needs them.
    Namespaces *namespacesFor(Topology topology);

    XSession x;
    std::map<Topology, std::unique_ptr<Namespaces>> namespaces;
};

void TestProgramNetns::initTestCase()
{
    QVERIFY2(x.start(XSession::Tray), qPrintable(x.error()));
    removeLeftovers();
}

Namespaces *TestProgramNetns::namespacesFor(Topology topology)
{
    auto found = namespaces.find(topology);
    if (found != namespaces.end())
        return found->second.get();
    const Layout l = layout(topology);
    auto made = std::make_unique<Namespaces>(l.roles);
    if (!made->create(l.steps))
        return nullptr;
    return (namespaces[topology] = std::move(made)).get();
}

void TestProgramNetns::senders_data()
{
    QTest::addColumn<int>("scene");
    QTest::addColumn<bool>("acceptAny");
    for (int i = 0; i < int(std::size(Scenes)); ++i) {
        if (!Scenes[i].withAcceptAny)
            continue;
        QTest::addRow("%s, local network only", Scenes[i].name) << i << false;
        QTest::addRow("%s, accept_any_sender", Scenes[i].name) << i << true;
    }
}

void TestProgramNetns::shapes_data()
{
    QTest::addColumn<int>("scene");
    QTest::addColumn<bool>("acceptAny");
    for (int i = 0; i < int(std::size(Scenes)); ++i)
        if (!Scenes[i].withAcceptAny)
            QTest::addRow("%s", Scenes[i].name) << i << false;
}

void TestProgramNetns::senders()
{
    QFETCH(int, scene);
    QFETCH(bool, acceptAny);
    const std::vector<Sender> &senders = Scenes[scene].senders;
    Namespaces *ns = namespacesFor(Scenes[scene].topology);
    QVERIFY2(ns, "making the network namespaces needs root and iproute2");
    const quint16 listen = 18153;
    const quint16 ports[3] = {18150, 18151, 18152}; // the namespaces are this run's own
    Program program(x, Program::SimulatedDevice);
    program.seedBridgeSettings(listen, ports);
    if (acceptAny)
        program.seedSettings({{QStringLiteral("accept_any_sender"), true}});
    program.setNetworkNamespace(ns->name(QStringLiteral("bridge")));
    QVERIFY(program.start());
    SimDeviceClient sim;
    QVERIFY2(sim.connectTo(program.simSocket(), TestBudget::ms()), qPrintable(sim.lastError()));

    const int count = int(senders.size());
    std::vector<Endpoint> endpoints(senders.size());
    for (int i = 0; i < count; ++i) {
        const Sender &s = senders[size_t(i)];
        Endpoint &e = endpoints[size_t(i)];
        {
            InNamespace in(ns->name(QLatin1String(s.role)));
            QVERIFY2(in.entered, s.name);
            if (s.link)
                e.packet = std::make_unique<PacketSender>(QLatin1String(s.link), QLatin1String(s.nextHop),
                                                          QLatin1String(s.address), QLatin1String(s.bridge), listen);
            else
                e.socket = std::make_unique<StreamClient>(QLatin1String(s.address), QLatin1String(s.bridge), listen,
                                                          ports);
        }
        if (s.reportsIn == Self) {
            // A sender's report sockets are connected to the address it
            // sends to, so that only reports from that address reach them.
            QVERIFY2(e.socket && e.socket->connectReports(), s.name); // a packet socket takes no reports
            e.reports = e.socket.get();
        } else if (s.reportsIn) {
            InNamespace in(ns->name(QLatin1String(s.reportsIn)));
            QVERIFY2(in.entered, s.name);
            e.listener = std::make_unique<StreamClient>(listenAddress(s.address), QLatin1String(s.bridge), listen,
                                                        ports);
            e.reports = e.listener.get();
        }
        QVERIFY2(e.valid(), s.name);
    }
    QVERIFY(sim.attach());

    const auto expected = [&](int i) { return acceptAny ? senders[size_t(i)].any : senders[size_t(i)].local; };
    const auto reportsOnAll = [&](int i) {
        const StreamClient *r = endpoints[size_t(i)].reports;
        return r && r->datagramsOn(0) > 0 && r->datagramsOn(1) > 0 && r->datagramsOn(2) > 0;
    };
    // A link-local sender is known by its interface's index in the program,
    // which the scenes give by the interface's name.
    QStringList seenAs;
    {
        InNamespace in(ns->name(QStringLiteral("bridge")));
        QVERIFY(in.entered);
        for (const Sender &s : senders) {
            QString text = QLatin1String(s.seenAs);
            const int scope = text.indexOf(QLatin1Char('%'));
            if (scope >= 0)
                text = text.left(scope + 1) +
                       QString::number(if_nametoindex(text.mid(scope + 1).toLatin1().constData()));
            seenAs.append(text);
        }
    }
    const auto quoted = [&](int i) { return QLatin1Char('"') + seenAs.at(i) + QLatin1Char('"'); };
    const auto sentTo = [&](const QStringList &lines, int i) {
        return !lines.filter(QStringLiteral("sendUdp send to--> CLIENT:  ") + quoted(i)).isEmpty();
    };
    // Served so far: reports on all three ports where a socket of the test's
    // would get them, otherwise the program's word that it sent them.
    const auto servedYet = [&](const QStringList &lines, int i) {
        return endpoints[size_t(i)].reports ? reportsOnAll(i) : sentTo(lines, i);
    };

    // Every sender sends keep-alives while reports flow, until `served`
    // holds for each one to be served (it is given the program's lines).
    bool changed = false; // the scene's changes have been made
    const auto servedNow = [&](int i) {
        const signed char after = senders[size_t(i)].after;
        return changed && !acceptAny && after >= 0 ? after == 1 : expected(i);
    };
    // One round: a keep-alive from every sender, then a report.
    const auto keepAliveRound = [&] {
        for (const Endpoint &e : endpoints)
            e.keepAlive();
        QTest::qWait(20);
        sim.push(QByteArray(10, 0));
        QTest::qWait(30);
    };
    const auto keepAliveUntil = [&](const std::function<bool(const QStringList &, int)> &served) {
        const QDeadlineTimer deadline(TestBudget::ms());
        for (;;) {
            const QStringList lines = program.debugLines();
            bool all = true;
            for (int i = 0; i < count; ++i)
                all = all && (!servedNow(i) || served(lines, i));
            if (all || deadline.hasExpired())
                return;
            keepAliveRound();
        }
    };
    // The program took a keep-alive of sender i, by its lines.
    const auto keptAlive = [&](const QStringList &lines, int i) {
        for (const QString &line : lines.filter(quoted(i)))
            if (line.contains(QLatin1String("Keep Alive message from:")))
                return true;
        return false;
    };
    keepAliveUntil(servedYet);
    // One payload from each, numbered by the sender, and then one more from
    // a sender that is served by a socket: the program reads its datagrams
    // in turn, so once that one has reached the device, every payload before
    // it has been dealt with.
    int last = -1;
    for (int i = 0; i < count && last < 0; ++i)
        if (expected(i) && endpoints[size_t(i)].socket)
            last = i;
    QVERIFY2(last >= 0, "a scene has a sender that is served from a socket");
    sim.takeWrites();
    for (int i = 0; i < count; ++i)
        endpoints[size_t(i)].send(payload(i));
    endpoints[size_t(last)].send(payload(Last));
    QSet<int> wrote;
    const auto allArrived = [&] {
        for (const SimDeviceClient::Write &w : sim.takeWrites())
            if (w.bytes.size() == 11)
                wrote.insert(int(quint8(w.bytes.at(1))) - 0x40);
        for (int i = 0; i < count; ++i)
            if (expected(i) && !wrote.contains(i))
                return false;
        return wrote.contains(Last);
    };
    const QDeadlineTimer deadline(TestBudget::ms());
    while (!allArrived() && !deadline.hasExpired()) {
        sim.push(QByteArray(10, char(1)));
        QTest::qWait(20);
    }

    // What shows that a sender was taken as a client, and what is missing
    // for one to be served.
    const QStringList lines = program.debugLines();
    int largestTable = 0;
    for (const QString &line : lines.filter(QStringLiteral("sendUdp send to--> CLIENT: ")))
        largestTable = qMax(largestTable, line.section(QLatin1Char(' '), -1).toInt());
    QStringList faults;
    int toServe = 0;
    for (int i = 0; i < count; ++i) {
        const Sender &s = senders[size_t(i)];
        const StreamClient *r = endpoints[size_t(i)].reports;
        QStringList taken;
        if (r && r->datagramsTotal() > 0)
            taken << QStringLiteral("%1/%2/%3 reports reached %4")
                         .arg(r->datagramsOn(0))
                         .arg(r->datagramsOn(1))
                         .arg(r->datagramsOn(2))
                         .arg(listenAddress(s.address));
        if (sentTo(lines, i))
            taken << QStringLiteral("the program sends to it");
        if (keptAlive(lines, i))
            taken << QStringLiteral("its keep-alives were taken");
        if (wrote.contains(i))
            taken << QStringLiteral("its payload reached the device");
        QStringList missing;
        if (r && !reportsOnAll(i))
            missing << QStringLiteral("reports did not reach it on every port");
        if (!sentTo(lines, i))
            missing << QStringLiteral("the program does not send to it");
        if (!wrote.contains(i))
            missing << QStringLiteral("its payload did not reach the device");
        if (expected(i)) {
            ++toServe;
            if (!missing.isEmpty())
                faults << QStringLiteral("%1: to be served, but %2")
                              .arg(QLatin1String(s.name), missing.join(QStringLiteral(", ")));
        } else if (!taken.isEmpty()) {
            faults << QStringLiteral("%1: to be refused, but %2")
                          .arg(QLatin1String(s.name), taken.join(QStringLiteral(", ")));
        }
        const QString verdict = taken.isEmpty()     ? QStringLiteral("refused")
                                : missing.isEmpty() ? QStringLiteral("served")
                                                    : taken.join(QStringLiteral(", "));
        qInfo("%s (%s): %s", s.name, qPrintable(seenAs.at(i)), qPrintable(verdict));
    }
    if (largestTable > toServe)
        faults << QStringLiteral("the client table held %1 clients, of whom %2 are to be served")
                      .arg(largestTable)
                      .arg(toServe);
    // Refusals are told, and only of senders that are to be refused.
    const QStringList refusals =
        lines.filter(QStringLiteral("Client datagrams ignored from outside the local network:"));
    bool refusesOrdinary = false;
    for (int i = 0; i < count; ++i)
        refusesOrdinary = refusesOrdinary ||
                          (!expected(i) && endpoints[size_t(i)].socket && !senders[size_t(i)].droppedByKernel);
    if (refusesOrdinary && refusals.isEmpty())
        faults << QStringLiteral("no refusal was told");
    for (const QString &line : refusals) {
        bool named = false;
        for (int i = 0; i < count; ++i)
            named = named || (!expected(i) && line.contains(quoted(i)));
        if (!named)
            faults << QStringLiteral("a refusal of a sender to be served: ") + line;
    }
    if (!faults.isEmpty()) {
        QStringList told;
        for (const QString &line : lines)
            if (!line.startsWith(QLatin1String("sendUdp")))
                told << line;
        qInfo().noquote() << "The program's lines, without its sends:\n" + told.join(QLatin1Char('\n'));
    }
    QVERIFY2(faults.isEmpty(), qPrintable(QLatin1Char('\n') + faults.join(QLatin1Char('\n'))));

    // The reports of a sender with `leavesBy` went out of that interface:
    // it sent at least as many packets meanwhile as the sender was given.
    for (int i = 0; i < count; ++i) {
        const Sender &s = senders[size_t(i)];
        if (!s.leavesBy || !expected(i))
            continue;
        const auto sent = [&] {
            InNamespace in(ns->name(QStringLiteral("bridge")));
            return packetsSent(s.leavesBy);
        };
        StreamClient *r = endpoints[size_t(i)].reports;
        const quint64 before = sent();
        r->clear();
        for (int round = 0; round < 10; ++round)
            keepAliveRound();
        const quint64 out = sent() - before;
        QVERIFY2(r->datagramsTotal() >= 10 && out >= quint64(r->datagramsTotal()),
                 qPrintable(QStringLiteral("%1: %2 reports reached it, %3 packets left by %4")
                                .arg(QLatin1String(s.name))
                                .arg(r->datagramsTotal())
                                .arg(out)
                                .arg(QLatin1String(s.leavesBy))));
    }

    if (Scenes[scene].afterwards) {
        QVERIFY(ns->run(Scenes[scene].afterwards()));
        changed = true;
        // The program reads the tables again about 100 ms after a change is
        // announced. A sender judged by the old ones meanwhile is judged
        // again then: the senders go on through that time, and what counts
        // is what follows it.
        for (int round = 0; round < 10; ++round)
            keepAliveRound();
        const int linesBefore = int(program.debugLines().size());
        for (const Endpoint &e : endpoints)
            if (e.reports)
                e.reports->clear();
        // The senders go on with their keep-alives: those to be served get
        // reports on all three ports, the others none, and the program takes
        // no keep-alive of theirs (the reports of one taken by a table that
        // the kernel's has left may go nowhere).
        const auto servedAgain = [&](int i) { return !endpoints[size_t(i)].reports || reportsOnAll(i); };
        keepAliveUntil([&](const QStringList &, int i) { return servedAgain(i); });
        // Time for a refusal to show: the last of the keep-alives go out.
        for (int round = 0; round < 10; ++round)
            keepAliveRound();
        const QStringList since = program.debugLines().mid(linesBefore);
        QStringList faults;
        for (int i = 0; i < count; ++i) {
            const StreamClient *r = endpoints[size_t(i)].reports;
            const bool tookKeepAlive = keptAlive(since, i);
            const bool sentToIt = sentTo(since, i);
            if (servedNow(i) && !servedAgain(i))
                faults << QStringLiteral("%1: to be served after the change, and since then %2/%3/%4 reports")
                              .arg(QLatin1String(senders[size_t(i)].name))
                              .arg(r->datagramsOn(0))
                              .arg(r->datagramsOn(1))
                              .arg(r->datagramsOn(2));
            else if (!servedNow(i) && ((r && r->datagramsTotal() > 0) || tookKeepAlive || sentToIt))
                faults << QStringLiteral("%1: to be refused after the change, but %2")
                              .arg(QLatin1String(senders[size_t(i)].name),
                                   tookKeepAlive ? QStringLiteral("its keep-alives were taken")
                                   : sentToIt    ? QStringLiteral("the program sends to it")
                                                 : QStringLiteral("it was given reports"));
        }
        QVERIFY2(faults.isEmpty(), qPrintable(QLatin1Char('\n') + faults.join(QLatin1Char('\n'))));
    }
    QCOMPARE(program.process.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestProgramNetns)
#include "tst_programnetns.moc"

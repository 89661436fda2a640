#ifndef CORVANE_NETLINKADDRESSES_H
#define CORVANE_NETLINKADDRESSES_H

#include "bridge/interfaceaddresses.h"

#include <QObject>

struct mnl_socket;
class QSocketNotifier;

// The machine's interfaces, their addresses and the on-link routes through
// them, over rtnetlink: read whole once (RTM_GETLINK, RTM_GETADDR and
// RTM_GETROUTE dumps, every routing table), then kept up to date change by
// change from the kernel's announcements (a VPN coming up with its routes,
// Wi-Fi roaming to another network, an interface removed or made anew),
// each batch of which says so with changed(). The table is read whole again
// only when announcements were lost (ENOBUFS) or a link went down or up
// (the kernel then drops its IPv4 routes without announcing it).
class NetlinkAddresses : public QObject, public InterfaceAddressSource
{
    Q_OBJECT

public:
    explicit NetlinkAddresses(QObject *parent = nullptr);
    ~NetlinkAddresses() override;

    // Empty when the kernel cannot be asked.
    const InterfaceTable &interfaces() override;
    bool complete() const override { return !m_stale; }
    // False when the kernel cannot be asked (no rtnetlink here).
    bool available() const { return m_query != nullptr; }

    // Announcements read at most in one turn of the event loop: a burst of
    // them (a thousand routes) is taken in slices, between which the device
    // poll runs.
    static constexpr int MaxMessagesPerTurn = 256;

signals:
    void changed();

private:
    void readChanges();
    void readWhole();
    bool dump(int type, unsigned char family);

    mnl_socket *m_query = nullptr;
    mnl_socket *m_watch = nullptr;
    QSocketNotifier *m_notifier = nullptr;
    unsigned m_sequence = 0;
    InterfaceTable m_table;
    bool m_stale = true;
};

#endif // CORVANE_NETLINKADDRESSES_H

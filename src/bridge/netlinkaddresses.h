#ifndef CORVANE_NETLINKADDRESSES_H
#define CORVANE_NETLINKADDRESSES_H

#include "bridge/interfaceaddresses.h"

#include <QObject>

struct mnl_socket;
class QSocketNotifier;

// The machine's interfaces and their addresses over rtnetlink: read whole
// (RTM_GETLINK and RTM_GETADDR dumps) at the first question after a change,
// and followed through the kernel's announcements of links and addresses
// (a VPN coming up, Wi-Fi roaming to another network, an interface removed
// or made anew), each of which says so with changed().
class NetlinkAddresses : public QObject, public InterfaceAddressSource
{
    Q_OBJECT

public:
    explicit NetlinkAddresses(QObject *parent = nullptr);
    ~NetlinkAddresses() override;

    // Empty when the kernel cannot be asked.
    const InterfaceTable &interfaces() override;
    // False when the kernel cannot be asked (no rtnetlink here).
    bool available() const { return m_query != nullptr; }

signals:
    void changed();

private:
    void readChanges();
    bool dump(int type);

    mnl_socket *m_query = nullptr;
    mnl_socket *m_watch = nullptr;
    QSocketNotifier *m_notifier = nullptr;
    unsigned m_sequence = 0;
    InterfaceTable m_table;
    bool m_stale = true;
};

#endif // CORVANE_NETLINKADDRESSES_H

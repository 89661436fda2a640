#ifndef CORVANE_NETLINKADDRESSES_H
#define CORVANE_NETLINKADDRESSES_H

#include "bridge/interfaceaddresses.h"

#include <QObject>

#include <memory>

class NetlinkReader;

// The machine's interfaces, their addresses and the on-link routes through
// them, over rtnetlink: read whole (RTM_GETLINK, RTM_GETADDR and
// RTM_GETROUTE dumps, every routing table) at start, and read whole again
// after any announcement of a change. The kernel changes its tables without
// announcing every change (a link that loses its last IPv4 address loses
// its routes; a port leaving a bridge comes as RTM_DELLINK of family
// AF_BRIDGE), so announcements only say that something changed, never
// what: a table followed change by change drifts from the kernel's, one
// read whole cannot. The re-reads run on a thread of their own, one for a
// burst of announcements (100 ms after the first), and the finished table
// takes the place of the old one whole, with changed().
class NetlinkAddresses : public QObject, public InterfaceAddressSource
{
    Q_OBJECT

public:
    explicit NetlinkAddresses(QObject *parent = nullptr);
    ~NetlinkAddresses() override;

    // As last read whole; empty when the kernel cannot be asked.
    const InterfaceTable &interfaces() override { return m_table; }
    // False until a read has come through whole (the first one was cut short).
    bool complete() const override { return m_complete; }
    // False when the kernel cannot be asked (no rtnetlink here).
    bool available() const { return m_reader != nullptr; }

    // How long after the first announcement of a burst the table is read.
    static constexpr int CoalesceMs = 100;

signals:
    void changed();

private:
    void take(const InterfaceTable &table);

    std::unique_ptr<NetlinkReader> m_reader;
    InterfaceTable m_table;
    bool m_complete = false;
};

#endif // CORVANE_NETLINKADDRESSES_H

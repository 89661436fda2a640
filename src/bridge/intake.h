#ifndef CORVANE_INTAKE_H
#define CORVANE_INTAKE_H

#include "bridge/clienttable.h"
#include "bridge/datagram.h"

#include <QByteArray>
#include <QHostAddress>

#include <optional>

// What one datagram from the network does to the bridge, apart from the
// window and the device: its kind, the client table's refresh or add, and
// the output report of a payload. MainWindow::receiveUdp (intake.cpp) takes
// every datagram it reads through here; so does the fuzz target (fuzz/).
namespace Intake {

struct Step {
    Datagram::Kind kind = Datagram::Kind::NotClientDatagram;
    // The sender was not in the table and has been added.
    bool joined = false;
    // For a payload: the output report for the device.
    std::optional<Datagram::OutputReport> report;
};

// `received` is the datagram as read: at most its first Datagram::Size bytes
// (nothing past them is ever used). A datagram without the A0 A0 header
// changes nothing.
inline Step take(const QByteArray &received, const QHostAddress &sender, ClientTable &clients)
{
    Step step;
    step.kind = Datagram::classify(received);
    if (step.kind == Datagram::Kind::NotClientDatagram)
        return step;
    step.joined = clients.refreshOrAdd(sender.toString());
    if (step.kind == Datagram::Kind::Payload)
        step.report = Datagram::outputReport(received);
    return step;
}

} // namespace Intake

#endif // CORVANE_INTAKE_H

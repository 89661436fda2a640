#ifndef CORVANE_INTAKE_H
#define CORVANE_INTAKE_H

#include "bridge/clienttable.h"
#include "bridge/datagram.h"
#include "bridge/admission.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

// What one datagram from the network does to the bridge, apart from the
// window and the device: its kind, the sender's admission, the client
// table's refresh or add, and the output report of a payload.
// MainWindow::receiveUdp (intake.cpp) takes every datagram it reads through
// here; so does the fuzz target (fuzz/).
namespace Intake {

struct Step {
    Datagram::Kind kind = Datagram::Kind::NotClientDatagram;
    // A client datagram from a sender outside the local network: it is
    // handled as a datagram without the header (kind NotClientDatagram).
    bool outside = false;
    // The sender's address text, for client datagrams from the local network.
    QString address;
    // What the client table did with the sender; nothing for datagrams
    // that never reached it.
    std::optional<ClientTable::Join> join;
    // The sender was not in the table and has been added.
    bool joined() const { return join == ClientTable::Join::Added; }
    // The sender was a newcomer that a full table refused.
    bool refusedFull() const { return join == ClientTable::Join::Refused; }
    // A stale client that the sender replaced in a full table.
    QString dropped;
    // For a payload: the output report for the device. A payload from a
    // sender that a full table refused still reaches the device.
    std::optional<Datagram::OutputReport> report;
};

// How the reports of a sender with this verdict leave: the one place that
// decides it, when the sender joins and when the interfaces change.
inline ReplyPath replyPath(Admission::Verdict verdict, int arrival, const QHostAddress &destination,
                           const Admission *admission)
{
    // A datagram sent to a group or to everyone leaves its replies to the
    // kernel's choice of address: none can leave from there.
    const bool toGroup = admission && admission->isGroupOrBroadcast(destination);
    const bool onLink = verdict == Admission::Verdict::OnLink || verdict == Admission::Verdict::OnSharedLink;
    // An IPv4 report leaves by the message's interface with the source
    // given (the IPv4 lookup is strict about it, fib_lookup_good_nhc); an
    // IPv6 one needs a socket bound to the interface.
    bool toIPv4 = false;
    destination.toIPv4Address(&toIPv4);
    ReplyPath path{toGroup ? QHostAddress() : destination, arrival, onLink,
                   verdict == Admission::Verdict::OnSharedLink && !toIPv4};
    path.sentTo = destination;
    return path;
}

// The interfaces have changed: every client is judged again as its last
// datagram was, and one no longer admitted leaves the table, so that a
// sender taken in by the tables before the change is not served until it
// falls silent. The others' reports leave as the new tables say. Returns
// the address texts of those that left.
inline QStringList judgeAgain(ClientTable &clients, Admission &admission)
{
    QStringList left;
    clients.walk([&](const QString &address, const QHostAddress &host, qint64, const ReplyPath &path) {
        const Admission::Verdict verdict = admission.judge(host, address, path.interfaceIndex, path.sentTo);
        if (verdict == Admission::Verdict::Refused) {
            clients.remove(address);
            left.append(address);
        } else {
            clients.setPath(address, replyPath(verdict, path.interfaceIndex, path.sentTo, &admission));
        }
    });
    return left;
}

// `received` is the datagram as read: at most its first Datagram::Size bytes
// (nothing past them is ever used); `arrival` the index of the interface it
// came in on, `destination` the machine's address it was sent to (null when
// not known), from which the sender's reports then leave unless `admission`
// knows it for a group's or a broadcast address. A datagram without
// the A0 A0 header changes nothing, nor does one from a sender that
// `admission` (when given) does not admit.
inline Step take(const QByteArray &received, const QHostAddress &sender, int arrival, ClientTable &clients,
                 Admission *admission = nullptr, const QHostAddress &destination = QHostAddress())
{
    Step step;
    step.kind = Datagram::classify(received);
    if (step.kind == Datagram::Kind::NotClientDatagram)
        return step;
    // A link-local sender is known by its address and its interface's index
    // (the socket names the interface): renamed, the link is the same; made
    // anew under the same name, it is another.
    if (arrival > 0 && !sender.scopeId().isEmpty()) {
        QHostAddress onLink = sender;
        onLink.setScopeId(QString::number(arrival));
        step.address = onLink.toString();
    } else {
        step.address = sender.toString();
    }
    const Admission::Verdict verdict =
        admission ? admission->judge(sender, step.address, arrival, destination) : Admission::Verdict::Machine;
    if (verdict == Admission::Verdict::Refused) {
        step.kind = Datagram::Kind::NotClientDatagram;
        step.outside = true;
        return step;
    }
    step.join = clients.join(step.address, &step.dropped, replyPath(verdict, arrival, destination, admission));
    if (step.kind == Datagram::Kind::Payload)
        step.report = Datagram::outputReport(received);
    return step;
}

} // namespace Intake

#endif // CORVANE_INTAKE_H

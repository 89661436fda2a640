#include "bridge/datagram.h"

namespace Datagram {

namespace {
// Byte at `index`, or 0 past the end, as the client datagram rules read it.
char byteAt(const QByteArray &bytes, int index)
{
    return index < bytes.size() ? bytes.at(index) : char(0);
}
} // namespace

void fromReport(const unsigned char *report, QByteArray &datagram)
{
    datagram.resize(Size);
    char *out = datagram.data(); // detaches from a queued copy, if any
    out[0] = HeaderByte;
    out[1] = HeaderByte;
    for (int i = 0; i < ReportSize; ++i)
        out[2 + i] = char(report[i]);
}

bool isMeteringOnly(const QByteArray &datagram)
{
    return byteAt(datagram, 3) == MeteringMarker;
}

Kind classify(const QByteArray &received)
{
    if (byteAt(received, 0) != HeaderByte || byteAt(received, 1) != HeaderByte)
        return Kind::NotClientDatagram;
    if (byteAt(received, 2) == KeepAliveTag0 && byteAt(received, 3) == KeepAliveTag1)
        return Kind::KeepAlive;
    return Kind::Payload;
}

OutputReport outputReport(const QByteArray &payloadDatagram)
{
    OutputReport report{}; // report number 0, missing bytes 0
    for (int k = 1; k < OutputReportSize; ++k)
        report[k] = static_cast<unsigned char>(byteAt(payloadDatagram, k + 1));
    return report;
}

} // namespace Datagram

#ifndef CORVANE_DATAGRAM_H
#define CORVANE_DATAGRAM_H

#include <QByteArray>

#include <array>

// Every byte layout that crosses the bridge. Positions count from 0; every
// field is one byte. The payload bytes are carried verbatim: the bridge looks
// only at the header, the metering marker and the keep-alive tag.
namespace Datagram {

constexpr int ReportSize = 10;        // device report, device to bridge
constexpr int Size = 12;              // Datagram, bridge to clients
constexpr int OutputReportSize = 11;  // output report, bridge to device
constexpr char HeaderByte = char(0xA0);
constexpr char MeteringMarker = char(0xF0);
constexpr char KeepAliveTag0 = 'K';
constexpr char KeepAliveTag1 = 'A';

using OutputReport = std::array<unsigned char, OutputReportSize>;

enum class Kind {
    NotClientDatagram, // no A0 A0 header: ignored altogether
    KeepAlive,         // A0 A0 'K' 'A' ...: refreshes the sender only
    Payload,           // any other A0 A0 datagram: goes to the device
};

// Writes the 12-byte Datagram for a 10-byte device report into `datagram`:
// A0 A0, then the report unchanged. Reuses the array's storage when it is not
// shared, so a steady stream of reports needs no new buffer per report.
void fromReport(const unsigned char *report, QByteArray &datagram);

// True for a metering-only Datagram: byte 3 (report byte 1) is 0xF0.
bool isMeteringOnly(const QByteArray &datagram);

// Classifies a datagram received from the network, of any length. A position
// at or beyond the end reads as 0.
Kind classify(const QByteArray &received);

// The output report for a payload datagram of any length: report number 0,
// then datagram bytes 2..11, each missing position 0.
OutputReport outputReport(const QByteArray &payloadDatagram);

} // namespace Datagram

#endif // CORVANE_DATAGRAM_H

// Control protocol between a test process and the LD_PRELOAD simulated device
// (corvane-simhid), plus the counter block and the layout of streamed reports.
//
// Header-only and free of Qt so that the preloaded library stays plain C++.
//
// Transport
//   A Unix-domain SOCK_SEQPACKET socket. The preloaded library binds and
//   listens on the path in $CORVANE_SIM_SOCKET (the socket appears on the
//   program's first hid_* call). One controller at a time: a new connection
//   replaces the previous one. SEQPACKET keeps message boundaries and order,
//   so every message is exactly one packet. Both ends always run on the same
//   machine, so all integers are in host byte order.
//
// Message = Header + `length` payload bytes (at most kMaxPayload).
//
//   Requests (test -> sim), each answered by exactly one Reply carrying the
//   request's `seq`. A Reply payload starts with ReplyHead (status 0 = done,
//   otherwise a negative errno value); what follows depends on the request:
//
//   type           request payload         reply payload after ReplyHead
//   Hello          -                       HelloReply
//   Attach         -                       -
//   Detach         -                       -
//   Push           1..64 report bytes      uint32 queued (1 = queued on every
//                                          live handle, 0 = dropped)
//   Stream         StreamRequest           - (-EBUSY while a stream runs,
//                                          -EINVAL for bad parameters)
//   StopStream     -                       - (the running stream, if any, ends
//                                          with its StreamDone event)
//   SetWriteDelay  int32 microseconds      -
//   Stats          -                       SimCounters
//   ResetCounters  -                       - (state stays, counters go to 0)
//   SetOpenable    uint32 1 or 0           - (0: attached but hid_open fails
//                                          as for a node without access)
//
//   Events (sim -> test, seq 0), sent as they happen:
//   WriteEvent       WriteEventHead + the written bytes (see WriteEventHead)
//   StreamDoneEvent  StreamDone, once per accepted Stream request
//
// Streamed reports (reportLength bytes, 10..64, normally 10):
//   byte 0       sequence number bits 0..7
//   byte 1       always 0x00
//   bytes 2..4   sequence number bits 8..31, little-endian
//   bytes 5..9   bits 0..39 of the CLOCK_MONOTONIC time, in microseconds, at
//                which the report was put into the input queues, little-endian
//   bytes 10..   0x00
//   The 40-bit microsecond stamp wraps every ~12.7 days; expandStamp() turns
//   it back into full nanoseconds against a current reading of the same clock.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace SimProto {

constexpr uint32_t kMagic = 0x4d535643;   // "CVSM" in memory on little-endian
constexpr uint16_t kVersion = 2;
constexpr size_t kMaxReportLength = 64;   // largest input report we simulate
constexpr size_t kMaxPayload = 4096;      // larger writes are cut in events
constexpr size_t kStreamReportMin = 10;   // room for sequence and stamp

enum class MsgType : uint16_t {
    Hello = 1,
    Attach = 2,
    Detach = 3,
    Push = 4,
    Stream = 5,
    StopStream = 6,
    SetWriteDelay = 7,
    Stats = 8,
    ResetCounters = 9,
    SetOpenable = 10,

    Reply = 0x80,
    WriteEvent = 0x81,
    StreamDoneEvent = 0x82,
};

struct Header {
    uint32_t magic;
    uint16_t version;
    uint16_t type;    // MsgType
    uint32_t seq;     // request id, echoed in the reply; 0 for events
    uint32_t length;  // payload bytes after the header
};
static_assert(sizeof(Header) == 16, "Header layout");

constexpr size_t kMaxMessage = sizeof(Header) + kMaxPayload;

struct ReplyHead {
    int32_t status;   // 0 or -errno
    uint32_t reserved;
};

struct HelloReply {
    uint32_t version;  // kVersion of the sim side
    uint32_t pid;      // process that hosts the simulated device
};

struct StreamRequest {
    uint32_t count;          // number of reports to generate
    uint32_t ratePerSecond;  // 0 = as fast as possible, no pacing
    uint32_t reportLength;   // kStreamReportMin..kMaxReportLength
    uint32_t firstSequence;  // sequence number of the first report
};

struct StreamDone {
    uint32_t requested;   // count from the request
    uint32_t generated;   // reports generated (less if stopped)
    uint32_t queued;      // of those, queued on every live handle
    uint32_t dropped;     // of those, dropped by a full queue or no handle
    uint64_t startNs;     // CLOCK_MONOTONIC time of the first report slot
    uint64_t endNs;       // CLOCK_MONOTONIC time after the last report
    uint32_t stopped;     // 1 if ended early by StopStream
    uint32_t lateUs;      // the longest a report was pushed after its slot
};

struct WriteEventHead {
    uint64_t timestampNs;  // CLOCK_MONOTONIC at the start of the hid_write call
    uint64_t index;        // 0-based count of successful writes since reset
    uint32_t length;       // length passed to hid_write
    uint32_t carried;      // bytes following this head (min(length, room))
};

// Everything the simulated device counts. Only uint64_t fields, so the block
// goes over the wire as-is. Keep the order: both sides compile this header.
struct SimCounters {
    // state
    uint64_t attached = 0;        // 1 while attached
    uint64_t initialized = 0;     // 1 after hid_init/hid_open, 0 after hid_exit
    uint64_t writeDelayUs = 0;    // current hid_write delay
    uint64_t openHandles = 0;     // handles opened and not yet closed
    uint64_t pending = 0;         // reports waiting on the newest open handle

    // hidapi calls
    uint64_t inits = 0;           // hid_init calls
    uint64_t exits = 0;           // hid_exit calls
    uint64_t opens = 0;           // hid_open calls that returned a handle
    uint64_t failedOpens = 0;     // hid_open calls that returned null
    uint64_t closes = 0;          // hid_close calls with a non-null handle
    uint64_t setNonblockingCalls = 0;
    uint64_t reads = 0;           // hid_read calls that returned a report
    uint64_t emptyReads = 0;      // hid_read calls that returned 0
    uint64_t failedReads = 0;     // hid_read calls that returned -1
    uint64_t writes = 0;          // hid_write calls that succeeded
    uint64_t failedWrites = 0;    // hid_write calls that returned -1
    uint64_t invalidHandleCalls = 0;  // calls with a closed or unknown handle
    uint64_t enumerations = 0;    // hid_enumerate calls

    // input reports
    uint64_t pushed = 0;          // reports offered by push or a stream
    uint64_t queued = 0;          // reports put into a handle's queue
    uint64_t droppedFull = 0;     // not queued: 64 already waiting
    uint64_t droppedClosed = 0;   // discarded: no live handle (none open or detached)

    // device and control side
    uint64_t attaches = 0;
    uint64_t detaches = 0;
    uint64_t eventsDropped = 0;   // events the controller did not take in time
};
static_assert(std::is_trivially_copyable<SimCounters>::value, "sent as bytes");
static_assert(sizeof(SimCounters) == 25 * sizeof(uint64_t), "SimCounters layout");

// Builds one message ready for send().
inline std::vector<uint8_t> pack(MsgType type, uint32_t seq,
                                 const void *payload = nullptr, size_t length = 0)
{
    if (length > kMaxPayload)
        length = kMaxPayload;
    Header h{kMagic, kVersion, static_cast<uint16_t>(type), seq,
             static_cast<uint32_t>(length)};
    std::vector<uint8_t> msg(sizeof h + length);
    std::memcpy(msg.data(), &h, sizeof h);
    if (length)
        std::memcpy(msg.data() + sizeof h, payload, length);
    return msg;
}

// Checks a received packet and splits it into header and payload.
inline bool unpack(const uint8_t *data, size_t size, Header *header,
                   const uint8_t **payload)
{
    if (size < sizeof(Header))
        return false;
    std::memcpy(header, data, sizeof(Header));
    if (header->magic != kMagic || header->version != kVersion)
        return false;
    if (header->length != size - sizeof(Header))
        return false;
    *payload = data + sizeof(Header);
    return true;
}

// Copies a trivially copyable value out of a payload at `offset`.
template <typename T>
inline bool readAt(const uint8_t *payload, size_t length, size_t offset, T *out)
{
    static_assert(std::is_trivially_copyable<T>::value, "plain data only");
    if (offset + sizeof(T) > length)
        return false;
    std::memcpy(out, payload + offset, sizeof(T));
    return true;
}

constexpr uint64_t kStampMask = (uint64_t(1) << 40) - 1;

inline void encodeStreamReport(uint8_t *report, size_t length, uint32_t sequence,
                               uint64_t queuedNs)
{
    std::memset(report, 0, length);
    if (length < kStreamReportMin)
        return;
    report[0] = static_cast<uint8_t>(sequence);
    report[1] = 0x00;
    report[2] = static_cast<uint8_t>(sequence >> 8);
    report[3] = static_cast<uint8_t>(sequence >> 16);
    report[4] = static_cast<uint8_t>(sequence >> 24);
    const uint64_t us = (queuedNs / 1000) & kStampMask;
    for (int i = 0; i < 5; ++i)
        report[5 + i] = static_cast<uint8_t>(us >> (8 * i));
}

// Reads sequence number and 40-bit microsecond stamp back from a report.
inline bool decodeStreamReport(const uint8_t *report, size_t length,
                               uint32_t *sequence, uint64_t *stampUs)
{
    if (length < kStreamReportMin || report[1] != 0x00)
        return false;
    *sequence = uint32_t(report[0]) | uint32_t(report[2]) << 8 |
                uint32_t(report[3]) << 16 | uint32_t(report[4]) << 24;
    uint64_t us = 0;
    for (int i = 0; i < 5; ++i)
        us |= uint64_t(report[5 + i]) << (8 * i);
    *stampUs = us;
    return true;
}

// Turns a 40-bit microsecond stamp into full CLOCK_MONOTONIC nanoseconds,
// picking the value at or shortly before `nowNs` (the stamp lies in the past).
inline uint64_t expandStamp(uint64_t stampUs, uint64_t nowNs)
{
    const uint64_t nowUs = nowNs / 1000;
    uint64_t full = (nowUs & ~kStampMask) | (stampUs & kStampMask);
    // Allow the stamp to be a little ahead of `now` (clock read races) before
    // deciding it belongs to the previous 40-bit period.
    constexpr uint64_t kSlackUs = 1000000;
    if (full > nowUs + kSlackUs && full > kStampMask)
        full -= kStampMask + 1;
    return full * 1000;
}

} // namespace SimProto

// libFuzzer target: arbitrary datagrams, in any sequence, from any senders,
// through the bridge's intake (Intake::take: classification, the client
// table's refresh or add up to its limit, the output report), with the clock
// of the client table moving between them and, where the device sends, the
// fan-out's walk dropping stale clients.
//
// Every step is checked against the byte layouts and against a plain model
// of the client table, so a wrong byte or a wrong table fails as loudly as a
// crash does.
//
// Input: a sequence of records, each starting with an op byte.
//   op & 3 == 0  datagram from an IPv4 sender, seen as ::ffff:a.b.c.d as the
//                bridge's dual-stack socket sees it: 4 address bytes
//   op & 3 == 1  datagram from an IPv6 sender: 16 address bytes
//   op & 3 == 2  datagram from a sender whose address text is any bytes:
//                1 length byte, then that many bytes of text
//                  each datagram record then has 2 length bytes (little-
//                  endian, 0..65535) and the datagram, cut at the input's end
//   op & 3 == 3  time passes: 2 bytes of milliseconds (little-endian), times
//                ((op >> 2) & 31) + 1; then, unless op & 0x80 (a device that
//                sends nothing), a fan-out walk drops stale clients

#include "bridge/clienttable.h"
#include "bridge/datagram.h"
#include "bridge/intake.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <map>
#include <utility>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

#define CHECK(condition)                                                                          \
    do {                                                                                          \
        if (!(condition))                                                                         \
            fail(#condition);                                                                     \
    } while (false)

class Reader
{
public:
    Reader(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_pos >= m_size; }
    uint8_t byte() { return atEnd() ? 0 : m_data[m_pos++]; }
    unsigned u16()
    {
        const unsigned low = byte();
        return low | unsigned(byte()) << 8;
    }
    // Up to `n` bytes, fewer at the input's end.
    QByteArray bytes(size_t n)
    {
        const size_t take = n < m_size - m_pos ? n : m_size - m_pos;
        const QByteArray out(reinterpret_cast<const char *>(m_data + m_pos), int(take));
        m_pos += take;
        return out;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A small limit, so that inputs fill the table often.
constexpr int Limit = 8;

// What the client table must hold: address text -> last time seen.
using Model = std::map<QString, qint64>;

unsigned char at(const QByteArray &bytes, int index)
{
    return index < bytes.size() ? static_cast<unsigned char>(bytes.at(index)) : 0;
}

Datagram::Kind expectedKind(const QByteArray &d)
{
    if (at(d, 0) != 0xA0 || at(d, 1) != 0xA0)
        return Datagram::Kind::NotClientDatagram;
    if (at(d, 2) == 'K' && at(d, 3) == 'A')
        return Datagram::Kind::KeepAlive;
    return Datagram::Kind::Payload;
}

// When the model has had room for a newcomer, read plainly from the model at
// every change: room is a place below the limit or a stale client. It begins
// at a change or when the oldest client goes stale, and ends only at a change.
struct RoomModel {
    bool has = true;
    bool always = true; // room since the table was made
    qint64 since = 0;
    qint64 longest = 0; // the longest stretch ended since the last refusal

    static bool roomIn(const Model &model, qint64 now)
    {
        if (int(model.size()) < Limit)
            return true;
        for (const auto &entry : model)
            if (!ClientTable::isLive(now - entry.second))
                return true;
        return false;
    }
    // Before a change at `now`: the room that staleness made since the last.
    void before(const Model &model, qint64 now)
    {
        if (has || !roomIn(model, now))
            return;
        qint64 oldest = now;
        for (const auto &entry : model)
            oldest = std::min(oldest, entry.second);
        has = true;
        always = false;
        since = oldest + ClientTable::StaleFromMs;
    }
    void after(const Model &model, qint64 now)
    {
        const bool room = roomIn(model, now);
        if (room == has)
            return;
        has = room;
        if (room) {
            always = false;
            since = now;
        } else {
            longest = std::max(longest, always ? std::numeric_limits<qint64>::max() : now - since);
        }
    }
    qint64 refused() { return std::exchange(longest, 0); }
};

// The table holds exactly the model, in key order, with the right ages.
void compare(const ClientTable &table, const Model &model, qint64 now)
{
    CHECK(table.size() == int(model.size()));
    auto it = model.cbegin();
    table.walk([&](const QString &address, const QHostAddress &, qint64 elapsedMs, const ReplyPath &) {
        CHECK(it != model.cend());
        CHECK(address == it->first);
        CHECK(elapsedMs == now - it->second);
        ++it;
    });
    CHECK(it == model.cend());
}

void datagram(Reader &in, uint8_t op, ClientTable &table, Model &model, RoomModel &room, qint64 now)
{
    QHostAddress sender;
    QString senderText;
    switch (op & 3) {
    case 0: {
        const QByteArray v4 = in.bytes(4);
        quint32 ip = 0;
        for (int i = 0; i < 4; ++i)
            ip = ip << 8 | at(v4, i);
        sender = QHostAddress(QStringLiteral("::ffff:") + QHostAddress(ip).toString());
        break;
    }
    case 1: {
        Q_IPV6ADDR v6{};
        const QByteArray raw = in.bytes(16);
        for (int i = 0; i < 16; ++i)
            v6[i] = static_cast<quint8>(at(raw, i));
        sender = QHostAddress(v6);
        break;
    }
    default:
        sender = QHostAddress(QString::fromUtf8(in.bytes(in.byte())));
        break;
    }
    senderText = sender.toString();

    const QByteArray full = in.bytes(in.u16());
    // What the bridge reads of it: the first Datagram::Size bytes at most.
    const QByteArray received = full.left(Datagram::Size);

    const Model before = model;
    const Intake::Step step = Intake::take(received, sender, 0, table);

    const Datagram::Kind kind = expectedKind(full);
    CHECK(step.kind == kind);
    CHECK(Datagram::classify(full) == kind);

    if (kind == Datagram::Kind::NotClientDatagram) {
        CHECK(!step.join);
        CHECK(!step.joined());
        CHECK(!step.report);
        CHECK(model == before);
        compare(table, model, now);
        return;
    }

    // The table's limit: a newcomer takes the place of the client silent
    // longest among the stale ones (the first in key order on a tie), and
    // is refused when every client is live.
    ClientTable::Join join = ClientTable::Join::Refreshed;
    QString dropped;
    if (model.count(senderText) == 0) {
        join = ClientTable::Join::Added;
        if (int(model.size()) >= Limit) {
            auto stalest = model.end();
            for (auto it = model.begin(); it != model.end(); ++it)
                if (!ClientTable::isLive(now - it->second)
                    && (stalest == model.end() || it->second < stalest->second))
                    stalest = it;
            if (stalest == model.end()) {
                join = ClientTable::Join::Refused;
            } else {
                dropped = stalest->first;
                model.erase(stalest);
            }
        }
    }
    CHECK(step.join == join);
    CHECK(step.joined() == (join == ClientTable::Join::Added));
    // Room, on the table's clock: a refusal tells the longest stretch of it
    // since the refusal before.
    room.before(before, now);
    if (join == ClientTable::Join::Refused)
        CHECK(table.roomBeforeRefusal() == room.refused());
    CHECK(step.dropped == dropped);
    CHECK(step.address == senderText);
    if (join != ClientTable::Join::Refused)
        model[senderText] = now;
    CHECK(table.contains(senderText) == (join != ClientTable::Join::Refused));
    compare(table, model, now);
    room.after(model, now);

    if (kind == Datagram::Kind::KeepAlive) {
        CHECK(!step.report);
        return;
    }

    CHECK(step.report.has_value());
    const Datagram::OutputReport &report = *step.report;
    CHECK(report.size() == 11);
    CHECK(report[0] == 0);
    for (int k = 1; k < 11; ++k)
        CHECK(report[size_t(k)] == at(full, k + 1));
    // Nothing past byte 11 matters: the whole datagram gives the same report.
    CHECK(Datagram::outputReport(full) == report);
}

// Time passes, then, where the device sends, a walk as the fan-out makes it:
// stale clients go.
void timePasses(Reader &in, uint8_t op, ClientTable &table, Model &model, RoomModel &room, qint64 &now)
{
    now += qint64(in.u16()) * (((op >> 2) & 31) + 1);
    if (op & 0x80)
        return;
    room.before(model, now);
    Model expected;
    for (const auto &entry : model)
        if (ClientTable::isLive(now - entry.second))
            expected.insert(entry);

    auto it = model.cbegin();
    table.walk([&](const QString &address, const QHostAddress &host, qint64 elapsedMs, const ReplyPath &) {
        CHECK(it != model.cend());
        CHECK(address == it->first);
        CHECK(elapsedMs == now - it->second);
        CHECK(host == QHostAddress(address));
        ++it;
        if (!ClientTable::isLive(elapsedMs))
            CHECK(table.remove(address));
    });
    CHECK(it == model.cend());
    model = expected;
    compare(table, model, now);
    room.after(model, now);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qint64 now = 1'000'000;
    ClientTable table;
    table.setClock([&now] { return now; });
    table.setLimit(Limit);
    Model model;
    RoomModel room;

    Reader in(data, size);
    while (!in.atEnd()) {
        const uint8_t op = in.byte();
        if ((op & 3) == 3)
            timePasses(in, op, table, model, room, now);
        else
            datagram(in, op, table, model, room, now);
    }
    table.clear();
    CHECK(table.size() == 0);
    return 0;
}

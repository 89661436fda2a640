// The cost of one admission decision with the machine's own interfaces: a
// sender seen before (a lookup in the verdict cache) and a sender seen for
// the first time (a look through the interfaces' addresses, read once over
// rtnetlink, then the cache). Prints the median of several rounds, in
// nanoseconds per decision.

#include "bridge/admission.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkInterface>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Distinct senders in 198.18.0.0/15 (benchmarking addresses), as text and
// as the socket gives them.
std::vector<std::pair<QHostAddress, QString>> senders(int count, quint32 first)
{
    std::vector<std::pair<QHostAddress, QString>> list;
    for (int i = 0; i < count; ++i) {
        const QHostAddress address(QStringLiteral("::ffff:") + QHostAddress(first + quint32(i)).toString());
        list.emplace_back(address, address.toString());
    }
    return list;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Admission admission;
    // Any interface will do: the verdict is the same work whatever it is.
    const int arrival = QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo"));
    const QHostAddress to(QHostAddress::LocalHost);
    constexpr int Rounds = 9;
    constexpr int PerRound = 5000;

    std::vector<double> miss, hit;
    for (int round = 0; round < Rounds; ++round) {
        admission.forget();
        const auto fresh = senders(PerRound, 0xc6120000u + quint32(round) * PerRound);
        QElapsedTimer timer;
        timer.start();
        for (const auto &[address, text] : fresh)
            admission.admits(address, text, arrival, to);
        miss.push_back(double(timer.nsecsElapsed()) / PerRound);

        timer.restart();
        for (int again = 0; again < 4; ++again)
            for (const auto &[address, text] : fresh)
                admission.admits(address, text, arrival, to);
        hit.push_back(double(timer.nsecsElapsed()) / (4.0 * PerRound));
    }
    std::printf("admission decision, sender seen before (cache)     %10.0f ns\n", median(hit));
    std::printf("admission decision, new sender (the addresses)     %10.0f ns\n", median(miss));
    std::printf("(median of %d rounds of %d senders)\n", Rounds, PerRound);
    return 0;
}

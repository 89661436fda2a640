#ifndef CORVANE_PORTS_H
#define CORVANE_PORTS_H

#include <QString>

#include <optional>

// The four UDP ports live as decimal text in the window's port fields; these
// helpers read that text where a port is used.
namespace Ports {

constexpr int DefaultListen = 18153;
constexpr int DefaultMetering = 18150;
constexpr int DefaultConfig = 18151;
constexpr int DefaultCustom = 18152;

// The text as a base-10 integer: 0 for text that does not convert.
int number(const QString &text);

// The port for text that is a whole number from 1 to 65535; nothing for any
// other text (empty, letters, 0, negative, too large).
std::optional<quint16> port(const QString &text);

} // namespace Ports

#endif // CORVANE_PORTS_H

/*
 * Reads decimal text as port numbers, leniently or strictly.
 */
#include "settings/ports.h"

namespace Ports {

int number(const QString &text)
{
    return text.toInt(nullptr, 10);
}

std::optional<quint16> port(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // Checked before narrowing to quint16: 65537 would wrap to 1.
    if (!ok || value < 1 || value > 65535)
        return std::nullopt;
    return quint16(value);
}

} // namespace Ports

#include "device/deviceaccessnotice.h"

#include <hidapi.h>

DeviceAccessNotice::DeviceAccessNotice(unsigned short vendorId, unsigned short productId)
    : m_vendorId(vendorId), m_productId(productId)
{
}

QString DeviceAccessNotice::afterOpen(bool opened, bool userAsked)
{
    m_attached = opened;
    if (opened) {
        // A later failure belongs to a new attach (or new rights): warn again.
        m_warnedFor.reset();
        return {};
    }

    // hid_enumerate replaces hidapi's last error: read the reason first.
    const wchar_t *error = hid_error(nullptr);
    const QString reason = error ? QString::fromWCharArray(error) : QString();

    // Listing needs no access to the device node, so it tells an absent
    // device from one that is there but closed to this user.
    hid_device_info *devices = hid_enumerate(m_vendorId, m_productId);
    if (!devices) {
        m_warnedFor.reset();
        return {};
    }
    const QString node = devices->path ? QString::fromLocal8Bit(devices->path) : QString();
    hid_free_enumeration(devices);
    m_attached = true;

    if (!userAsked && m_warnedFor == node)
        return {};
    m_warnedFor = node;
    return warning(reason);
}

QString DeviceAccessNotice::warning(const QString &reason)
{
    const QString why = reason.trimmed().isEmpty() ? QStringLiteral("no reason given") : reason.trimmed();
    return QStringLiteral("The Corvane device is attached, but it cannot be opened (%1). "
                          "See \"Device access\" in the README or in man corvane-control.")
        .arg(why);
}

#ifndef CORVANE_DEVICEACCESSNOTICE_H
#define CORVANE_DEVICEACCESSNOTICE_H

#include <QString>

#include <optional>

// Tells the user when the device is attached but this user may not open it
// (no udev rule yet, a session without seat access): the most common reason
// why START does nothing. An absent device stays silent.
//
// One warning per attach: Auto Connect retries every 2 s and says nothing
// new, while a device that went away and came back, or an explicit START,
// warns again.
class DeviceAccessNotice
{
public:
    DeviceAccessNotice(unsigned short vendorId, unsigned short productId);

    // Called after every hid_open with its outcome. `userAsked` is true for
    // a START the user clicked, false for an Auto Connect attempt. Returns
    // the warning to show, or an empty text.
    QString afterOpen(bool opened, bool userAsked);

    // The warning for a device that cannot be opened, with hidapi's reason.
    static QString warning(const QString &reason);

    // Whether the device was attached at the last afterOpen(), opened or not.
    bool attached() const { return m_attached; }

private:
    unsigned short m_vendorId;
    unsigned short m_productId;
    // Device node of the attach that has been warned about.
    std::optional<QString> m_warnedFor;
    bool m_attached = false;
};

#endif

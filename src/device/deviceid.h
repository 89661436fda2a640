#ifndef CORVANE_DEVICEID_H
#define CORVANE_DEVICEID_H

// The USB identity of the Corvane device; it has no serial number.
namespace DeviceId {
constexpr unsigned short Vendor = 0x0805;
constexpr unsigned short Product = 0x1404;
} // namespace DeviceId

#endif

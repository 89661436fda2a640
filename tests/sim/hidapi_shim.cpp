// The hidapi C entry points, answered by the simulated device.
//
// Compiled into both forms. In corvane-simhid (CORVANE_SIM_CONTROL_SERVER
// defined) every entry point first makes sure the control socket is being
// served, so the socket appears on the program's first hid_* call; processes
// that merely inherit LD_PRELOAD but never use hidapi (shells, helpers) never
// touch the socket path.
//
// Besides the functions the application uses (hid_enumerate and
// hid_free_enumeration among them), hid_read_timeout (which
// hid_read is built on) and hid_error are answered too, so no handle of ours
// can ever reach the real library.

#include "simdevice.h"

#include <hidapi/hidapi.h>

#ifdef CORVANE_SIM_CONTROL_SERVER
#include "simhid_server.h"
#define SIM_FIRST_USE() sim::ensureControlServer()
#else
#define SIM_FIRST_USE() ((void)0)
#endif

// The library is built with hidden visibility; these must stay visible to
// win over the real libhidapi-hidraw when preloaded.
#define SIM_API __attribute__((visibility("default")))

using sim::SimDevice;

extern "C" {

SIM_API int hid_init(void)
{
    SIM_FIRST_USE();
    return SimDevice::instance().init();
}

SIM_API int hid_exit(void)
{
    SIM_FIRST_USE();
    return SimDevice::instance().exit();
}

SIM_API hid_device *hid_open(unsigned short vendor_id, unsigned short product_id,
                             const wchar_t *serial_number)
{
    SIM_FIRST_USE();
    // There is only one simulated device, so the serial number is not checked.
    (void)serial_number;
    return SimDevice::instance().open(vendor_id, product_id);
}

SIM_API int hid_set_nonblocking(hid_device *dev, int nonblock)
{
    SIM_FIRST_USE();
    return SimDevice::instance().setNonblocking(dev, nonblock);
}

SIM_API int hid_read(hid_device *dev, unsigned char *data, size_t length)
{
    SIM_FIRST_USE();
    return SimDevice::instance().read(dev, data, length);
}

SIM_API int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length,
                             int milliseconds)
{
    SIM_FIRST_USE();
    return SimDevice::instance().read(dev, data, length, milliseconds);
}

SIM_API int hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    SIM_FIRST_USE();
    return SimDevice::instance().write(dev, data, length);
}

SIM_API void hid_close(hid_device *dev)
{
    SIM_FIRST_USE();
    SimDevice::instance().close(dev);
}

SIM_API struct hid_device_info *hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    SIM_FIRST_USE();
    return SimDevice::instance().enumerate(vendor_id, product_id);
}

SIM_API void hid_free_enumeration(struct hid_device_info *devs)
{
    SIM_FIRST_USE();
    SimDevice::instance().freeEnumeration(devs);
}

SIM_API const wchar_t *hid_error(hid_device *dev)
{
    SIM_FIRST_USE();
    return SimDevice::instance().error(dev);
}

} // extern "C"

// A stand-in for the application in tests of the LD_PRELOAD form: a plain
// program linked against the real libhidapi-hidraw that uses the same calls
// the application does. Run it with LD_PRELOAD=libcorvane-simhid.so and
// CORVANE_SIM_SOCKET set, and it reaches the simulated device instead.
//
//   corvane-simhid-probe echo [timeoutMs]
//       Opens the device as soon as it is attached (polling like the
//       application), then answers every input report with a write of
//       report number 0 followed by the report bytes. Exits 0 when the
//       device is detached, 2 if it never appeared within timeoutMs.
//   corvane-simhid-probe absent
//       Exits 0 if hid_open finds no device, 1 if it does.
// Either way it first prints which library answers hid_open, so a test can
// tell the simulator from the real library.

#include <hidapi/hidapi.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr unsigned short kVendorId = 0x0805;
constexpr unsigned short kProductId = 0x1404;

void printProvider()
{
    const char *from = "unknown";
    Dl_info info{};
    void *symbol = dlsym(RTLD_DEFAULT, "hid_open");
    if (symbol && dladdr(symbol, &info) && info.dli_fname)
        from = info.dli_fname;
    const char *slash = std::strrchr(from, '/');
    std::printf("probe: hid_open from %s\n", slash ? slash + 1 : from);
    std::fflush(stdout);
}

int runEcho(int timeoutMs)
{
    hid_init();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    hid_device *dev = nullptr;
    while (!(dev = hid_open(kVendorId, kProductId, nullptr))) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "probe: device never appeared\n");
            hid_exit();
            return 2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    hid_set_nonblocking(dev, 1);

    unsigned long echoed = 0;
    unsigned char in[64];
    unsigned char out[65];
    for (;;) {
        const int n = hid_read(dev, in, sizeof in);
        if (n < 0)
            break;  // detached
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        out[0] = 0;  // report number
        std::memcpy(out + 1, in, size_t(n));
        if (hid_write(dev, out, size_t(n) + 1) != n + 1) {
            std::fprintf(stderr, "probe: write failed\n");
            break;
        }
        ++echoed;
    }
    hid_close(dev);
    hid_exit();
    std::printf("probe: echoed %lu reports\n", echoed);
    return 0;
}

int runAbsent()
{
    hid_init();
    hid_device *dev = hid_open(kVendorId, kProductId, nullptr);
    const bool found = dev != nullptr;
    if (dev)
        hid_close(dev);
    hid_exit();
    std::printf("probe: device %s\n", found ? "found" : "absent");
    return found ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "echo";
    printProvider();
    if (std::strcmp(mode, "echo") == 0)
        return runEcho(argc > 2 ? std::atoi(argv[2]) : 10000);
    if (std::strcmp(mode, "absent") == 0)
        return runAbsent();
    std::fprintf(stderr, "usage: %s echo [timeoutMs] | absent\n", argv[0]);
    return 64;
}

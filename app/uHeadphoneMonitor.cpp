/*
 * Counts attached USB devices with given vendor and product ids and reports USB device removals
 * through the base class's callback. Counting enumerates the usb subsystem afresh on every call.
 * Removals arrive on a netlink monitor that a QSocketNotifier watches, and their ids are parsed
 * from the uevent's PRODUCT property. If udev or the monitor cannot be opened, construction still
 * succeeds and that part stays silent.
 */
#include "app/uHeadphoneMonitor.h"

#include <QSocketNotifier>

#include <libudev.h>

#include <cstdlib>

#include "foundation/uLogger.h"

// Example: "46d/c52b/1201" splits at the slashes at 3 and 8 into "46d" and "c52b", giving 1133 and
// 50475; with no second slash the product id runs to the end. The end checks reject any character
// strtol does not consume, and at most four digits each keep the values within int.
bool ParseUsbProduct(const std::string& AText, int& AVid, int& APid) {
    const auto first = AText.find('/');
    if (first == std::string::npos || first == 0) return false;
    const auto second = AText.find('/', first + 1);
    const std::string vid = AText.substr(0, first);
    const std::string pid =
        AText.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (pid.empty() || vid.size() > 4 || pid.size() > 4) return false;
    char* end = nullptr;
    const long v = std::strtol(vid.c_str(), &end, 16);
    if (*end != '\0') return false;
    const long p = std::strtol(pid.c_str(), &end, 16);
    if (*end != '\0') return false;
    AVid = static_cast<int>(v);
    APid = static_cast<int>(p);
    return true;
}

namespace {
// A missing or empty attribute returns false and leaves AValue untouched; otherwise the value
// counts when at least one leading hex digit parses, and trailing text is ignored.
bool SysattrHex(struct udev_device* ADev, const char* AName, int& AValue) {
    const char* text = udev_device_get_sysattr_value(ADev, AName);
    if (!text || !*text) return false;
    char* end = nullptr;
    AValue = static_cast<int>(std::strtol(text, &end, 16));
    return end != text;
}
}  // namespace

TUdevHeadphoneMonitor::TUdevHeadphoneMonitor() : FUdev(udev_new()) {
    if (!FUdev) {
        GlobalLogWarning("THeadphoneMonitor: udev is not available, no headphone is ever seen");
        return;
    }
    FMonitor = udev_monitor_new_from_netlink(FUdev, "udev");
    if (FMonitor && udev_monitor_filter_add_match_subsystem_devtype(FMonitor, "usb", "usb_device") >= 0 &&
        udev_monitor_enable_receiving(FMonitor) >= 0) {
        // The notifier is both sender and context of the connection, so the destructor resets it
        // before the monitor is unreferenced, and no DoMonitorReady can then run on a freed
        // monitor.
        FNotifier = std::make_unique<QSocketNotifier>(udev_monitor_get_fd(FMonitor), QSocketNotifier::Read);
        QObject::connect(FNotifier.get(), &QSocketNotifier::activated, FNotifier.get(),
                         [this] { DoMonitorReady(); });
    } else {
        GlobalLogWarning("THeadphoneMonitor: the udev monitor cannot be opened, removals are not seen");
        if (FMonitor) udev_monitor_unref(FMonitor);
        FMonitor = nullptr;
    }
}

TUdevHeadphoneMonitor::~TUdevHeadphoneMonitor() {
    FNotifier.reset();
    if (FMonitor) udev_monitor_unref(FMonitor);
    if (FUdev) udev_unref(FUdev);
}

int TUdevHeadphoneMonitor::CountDevices(int AVid, int APid) {
    if (!FUdev) return 0;
    std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)> en(udev_enumerate_new(FUdev),
                                                                        udev_enumerate_unref);
    if (!en) return 0;
    udev_enumerate_add_match_subsystem(en.get(), "usb");
    udev_enumerate_add_match_property(en.get(), "DEVTYPE", "usb_device");
    if (udev_enumerate_scan_devices(en.get()) < 0) return 0;
    int count = 0;
    struct udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
        std::unique_ptr<udev_device, decltype(&udev_device_unref)> dev(
            udev_device_new_from_syspath(FUdev, udev_list_entry_get_name(entry)), udev_device_unref);
        int vid = -1, pid = -1;
        // A device counts only when both attributes parse and equal the asked ids; two identical
        // headsets give 2.
        if (dev && SysattrHex(dev.get(), "idVendor", vid) && SysattrHex(dev.get(), "idProduct", pid) &&
            vid == AVid && pid == APid)
            ++count;
    }
    return count;
}

void TUdevHeadphoneMonitor::DoMonitorReady() {
    std::unique_ptr<udev_device, decltype(&udev_device_unref)> dev(udev_monitor_receive_device(FMonitor),
                                                                   udev_device_unref);
    // Each activation takes one message; add and change events are read and dropped, and only a
    // remove whose PRODUCT parses reaches DoRemoved.
    if (!dev) return;
    const char* action = udev_device_get_action(dev.get());
    // A removed device has no attributes left; its uevent still names the ids.
    const char* product = udev_device_get_property_value(dev.get(), "PRODUCT");
    int vid = 0, pid = 0;
    if (action && std::string(action) == "remove" && product && ParseUsbProduct(product, vid, pid))
        DoRemoved(vid, pid);
}

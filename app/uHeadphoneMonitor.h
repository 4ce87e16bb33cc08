// Headphone presence and removal: USB devices whose vendor and product ids
// equal the configured "headphoneVID"/"headphonePID" (decimal integers in the
// configuration, compared with the hexadecimal ids the kernel reports; e.g.
// 1133 for 046d). The real source is libudev (enumeration for the count, a
// netlink monitor for removals); tests use a fake source. Main thread only:
// removals arrive through a socket notifier on the main thread's event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;
struct udev;
struct udev_monitor;

class THeadphoneMonitorBase {
  public:
    // Vendor and product id of a removed USB device.
    using TRemovedEvent = std::function<void(int AVid, int APid)>;

    virtual ~THeadphoneMonitorBase() = default;
    // Attached USB devices with these ids.
    virtual int CountDevices(int AVid, int APid) = 0;
    void SetOnRemoved(TRemovedEvent AValue) { FOnRemoved = std::move(AValue); }

  protected:
    void DoRemoved(int AVid, int APid) {
        if (FOnRemoved) FOnRemoved(AVid, APid);
    }

  private:
    TRemovedEvent FOnRemoved;
};

// Parses the kernel's "PRODUCT" value of a USB device ("46d/c52b/1201",
// hexadecimal); false when it is not of that form.
bool ParseUsbProduct(const std::string& AText, int& AVid, int& APid);

class TUdevHeadphoneMonitor : public THeadphoneMonitorBase {
  public:
    // Without udev (a container, no permission) the count is 0 and no removal
    // is ever reported; the failure is logged once.
    TUdevHeadphoneMonitor();
    ~TUdevHeadphoneMonitor() override;

    int CountDevices(int AVid, int APid) override;

  private:
    void DoMonitorReady();

    struct udev* FUdev = nullptr;
    struct udev_monitor* FMonitor = nullptr;
    std::unique_ptr<QSocketNotifier> FNotifier;
};

// Tests: the count is set, removals are raised by hand.
class TFakeHeadphoneMonitor : public THeadphoneMonitorBase {
  public:
    int CountDevices(int AVid, int APid) override {
        ++FCountCalls;
        return (AVid == FVid && APid == FPid) ? FCount : 0;
    }
    void Plug(int AVid, int APid, int ACount) {
        FVid = AVid;
        FPid = APid;
        FCount = ACount;
    }
    void Remove(int AVid, int APid) { DoRemoved(AVid, APid); }
    int CountCalls() const { return FCountCalls; }

  private:
    int FVid = 0, FPid = 0, FCount = 0, FCountCalls = 0;
};

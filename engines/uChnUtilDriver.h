// Thin run-time binding of the channel library (kernel/libchnUtil.so): the
// library is loaded from the kernel folder with dlopen and released with the
// object, after its channel has been stopped.
#pragma once

#include <string>

class TChnUtilDriver {
  public:
    using TRecvMsg = void (*)(int AMsg, const char* AText);

    TChnUtilDriver() = default;
    ~TChnUtilDriver();
    TChnUtilDriver(const TChnUtilDriver&) = delete;
    TChnUtilDriver& operator=(const TChnUtilDriver&) = delete;

    // Loads AKernelPath + "libchnUtil.so" and looks up its entry points.
    bool Load(const std::string& AKernelPath, std::string& AError);
    bool Loaded() const { return FHandle != nullptr; }

    bool SetParam(const std::string& AKey, const std::string& AValue);
    bool SendMsg(int AMsg, const std::string& AText);
    bool Run(const std::string& AName);
    void StopChannel();

  private:
    using TSetParam = int (*)(const char*, const char*);
    using TSendMsg = int (*)(int, const char*);
    using TRun = int (*)(const char*, int);
    using TStop = void (*)();

    void* FHandle = nullptr;
    TSetParam FSetParam = nullptr;
    TSendMsg FSendMsg = nullptr;
    TRun FRun = nullptr;
    TStop FStop = nullptr;  // optional: older libraries may not have it
};

/*
 * Loads the channel library at run time and forwards calls to its entry points. Each forwarding
 * method returns false when the library is not loaded or when the entry point returns 0.
 */
#include "engines/uChnUtilDriver.h"

#include <dlfcn.h>

// The channel is stopped before dlclose because FStop points into the library that is about to be
// unloaded.
TChnUtilDriver::~TChnUtilDriver() {
    if (!FHandle) return;
    StopChannel();
    dlclose(FHandle);
}

bool TChnUtilDriver::Load(const std::string& AKernelPath, std::string& AError) {
    std::string dir = AKernelPath;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    void* h = dlopen((dir + "libchnUtil.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        AError = e ? e : "dlopen failed";
        return false;
    }
    auto setParam = reinterpret_cast<TSetParam>(dlsym(h, "chnSetParam"));
    auto sendMsg = reinterpret_cast<TSendMsg>(dlsym(h, "chnSendMsg"));
    auto run = reinterpret_cast<TRun>(dlsym(h, "chnRun"));
    // All three required entry points must be present. Otherwise the handle is released and the
    // object stays unloaded. chnStop is looked up only after this check and may be null.
    if (!setParam || !sendMsg || !run) {
        AError = "entry point chnSetParam, chnSendMsg or chnRun missing";
        dlclose(h);
        return false;
    }
    FHandle = h;
    FSetParam = setParam;
    FSendMsg = sendMsg;
    FRun = run;
    FStop = reinterpret_cast<TStop>(dlsym(h, "chnStop"));
    return true;
}

bool TChnUtilDriver::SetParam(const std::string& AKey, const std::string& AValue) {
    return FSetParam && FSetParam(AKey.c_str(), AValue.c_str()) != 0;
}

bool TChnUtilDriver::SendMsg(int AMsg, const std::string& AText) {
    return FSendMsg && FSendMsg(AMsg, AText.c_str()) != 0;
}

bool TChnUtilDriver::Run(const std::string& AName) {
    return FRun && FRun(AName.c_str(), 0) != 0;
}

void TChnUtilDriver::StopChannel() {
    if (FStop) FStop();
}

/*
 * Binds the sound library's C entry points through dlopen/dlsym. The constructor loads the library
 * and records the first failure in FError. Every call forwards to the bound function only while
 * FSetParam is non-null. Because FSetParam is cleared whenever any symbol is missing, a non-null
 * FSetParam implies that all seven entry points were found.
 */
#include "engines/uSndUtilDriver.h"

#include <dlfcn.h>

#include <filesystem>

// RTLD_NOW resolves the whole library at load, so unresolved dependencies fail here rather than on
// a later call.
TSndUtilLibrary::TSndUtilLibrary(const std::string& ALibPath) {
    // RTLD_NODELETE: the library's threads may outlive this object.
    void* handle = dlopen(ALibPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* e = dlerror();
        FError = e ? e : ("cannot load " + ALibPath);
        return;
    }
    // Records only the first missing name; later misses leave FError as it is.
    const auto sym = [&](const char* name) {
        void* p = dlsym(handle, name);
        if (!p && FError.empty()) FError = std::string("missing entry point ") + name + " in " + ALibPath;
        return p;
    };
    FSetParam = reinterpret_cast<TSetParam>(sym("sndSetParam"));
    FPlay = reinterpret_cast<TFileOp>(sym("sndPlay"));
    FSyncPlay = reinterpret_cast<TSyncPlay>(sym("sndSyncPlay"));
    FRecord = reinterpret_cast<TRecord>(sym("sndRecord"));
    FStop = reinterpret_cast<TStop>(sym("sndStop"));
    FScanfile = reinterpret_cast<TFileOp>(sym("sndScanfile"));
    FAudiocheck = reinterpret_cast<TFileOp>(sym("sndAudiocheck"));
    // The handle is kept open deliberately (see RTLD_NODELETE).
    if (!FError.empty()) FSetParam = nullptr;
}

// For example, /opt/app/bin/exam gives /opt/app/kernel/libsndUtil.so. If the link cannot be read,
// the path is empty and the result is the relative kernel/libsndUtil.so.
std::string TSndUtilLibrary::DefaultPath() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path().parent_path() / "kernel" / "libsndUtil.so").string();
}

bool TSndUtilLibrary::IsReady(std::string& AError) const {
    AError = FError;
    return FError.empty();
}

// FSetParam doubles as the "loaded" flag for every forwarding call below.
int TSndUtilLibrary::SetParam(const std::string& AKey, const std::string& AValue) {
    return FSetParam ? FSetParam(AKey.c_str(), AValue.c_str()) : -1;
}

int TSndUtilLibrary::Play(const std::string& AFileName, int* AId, void* AUserData) {
    return FSetParam ? FPlay(AFileName.c_str(), AId, AUserData) : -1;
}

int TSndUtilLibrary::SyncPlay(const std::string& AFileName) {
    return FSetParam ? FSyncPlay(AFileName.c_str()) : -1;
}

int TSndUtilLibrary::Record(const std::string& AFileName, int ADuration, void* AUserData) {
    return FSetParam ? FRecord(AFileName.c_str(), ADuration, AUserData) : -1;
}

// Unlike the other calls, an unloaded library returns 0 here rather than -1.
int TSndUtilLibrary::Stop() {
    return FSetParam ? FStop() : 0;
}

int TSndUtilLibrary::Scanfile(const std::string& AFileName, int* AId, void* AUserData) {
    return FSetParam ? FScanfile(AFileName.c_str(), AId, AUserData) : -1;
}

int TSndUtilLibrary::Audiocheck(const std::string& AFileName, int* AId, void* AUserData) {
    return FSetParam ? FAudiocheck(AFileName.c_str(), AId, AUserData) : -1;
}

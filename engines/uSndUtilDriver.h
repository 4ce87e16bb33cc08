// Thin binding of the sound library (kernel/libsndUtil.so, C API in
// platform/sndutil/sndUtil.h). The engine talks to this interface so its
// logic also runs against a fake library in tests.
#pragma once

#include <memory>
#include <string>

// The library's notification callback: message number, UTF-8 value, user data.
using TSndUtilNotifyProc = void (*)(int AMsg, const char* AValue, void* AUserData);

class TSndUtilDriver {
  public:
    virtual ~TSndUtilDriver() = default;
    // False (with the reason) when the library cannot be used.
    virtual bool IsReady(std::string& AError) const = 0;
    virtual int SetParam(const std::string& AKey, const std::string& AValue) = 0;
    virtual int Play(const std::string& AFileName, int* AId, void* AUserData) = 0;
    virtual int SyncPlay(const std::string& AFileName) = 0;
    virtual int Record(const std::string& AFileName, int ADuration, void* AUserData) = 0;
    virtual int Stop() = 0;
    virtual int Scanfile(const std::string& AFileName, int* AId, void* AUserData) = 0;
    virtual int Audiocheck(const std::string& AFileName, int* AId, void* AUserData) = 0;
};

// The real library, loaded with dlopen. It stays mapped until the process
// ends: its threads may still be delivering notifications.
class TSndUtilLibrary final : public TSndUtilDriver {
  public:
    // Loads ALibPath; on failure every call returns -1 and IsReady says why.
    explicit TSndUtilLibrary(const std::string& ALibPath);
    // <program folder>/../kernel/libsndUtil.so
    static std::string DefaultPath();

    bool IsReady(std::string& AError) const override;
    int SetParam(const std::string& AKey, const std::string& AValue) override;
    int Play(const std::string& AFileName, int* AId, void* AUserData) override;
    int SyncPlay(const std::string& AFileName) override;
    int Record(const std::string& AFileName, int ADuration, void* AUserData) override;
    int Stop() override;
    int Scanfile(const std::string& AFileName, int* AId, void* AUserData) override;
    int Audiocheck(const std::string& AFileName, int* AId, void* AUserData) override;

  private:
    using TSetParam = int (*)(const char*, const char*);
    using TFileOp = int (*)(const char*, int*, void*);
    using TSyncPlay = int (*)(const char*);
    using TRecord = int (*)(const char*, int, void*);
    using TStop = int (*)();

    std::string FError;
    TSetParam FSetParam = nullptr;
    TFileOp FPlay = nullptr;
    TSyncPlay FSyncPlay = nullptr;
    TRecord FRecord = nullptr;
    TStop FStop = nullptr;
    TFileOp FScanfile = nullptr;
    TFileOp FAudiocheck = nullptr;
};

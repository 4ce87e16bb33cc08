// Test installations of the scoring kernel and speech recordings made at test
// time with espeak-ng and sox.
#pragma once

#include <string>
#include <vector>

// A fresh temporary folder, removed with the object.
class TTempDir {
  public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::string& Path() const { return FPath; }
    std::string File(const std::string& AName) const { return FPath + "/" + AName; }

  private:
    std::string FPath;
};

// An installation's kernel folder of its own (so tests running in parallel
// never share a kernel): libchnUtil.so and a kernel2 copied in.
class TTestInstall {
  public:
    TTestInstall();
    ~TTestInstall();  // ends its kernel
    TTestInstall(const TTestInstall&) = delete;
    TTestInstall& operator=(const TTestInstall&) = delete;

    std::string KernelDir() const { return FDir.Path() + "/kernel/"; }
    std::string KernelExe() const { return KernelDir() + "kernel2"; }
    std::string Root() const { return FDir.Path(); }

    void UseRealKernel();
    void UseFakeKernel(const std::string& AMode);
    void RemoveKernel();

  private:
    void InstallExe(const std::string& ASource);
    TTempDir FDir;
};

// Runs a tool by argument vector; fails the current test when it fails.
void RunTool(const std::vector<std::string>& AArgv);

// Recordings shared by the tests of one process (made once).
struct TSpeechFixtures {
    std::string Reference;  // the full reference text (file)
    std::string Full;       // the whole reference read
    std::string Half;       // its first half read
    std::string Compact;    // three sentences read one after the other
    std::string Paused;     // the same with 1.5 s of silence between them
    std::string Noisy;      // Full mixed with loud white noise
    std::string Silence;    // 3 s of digital silence
    std::string NotAudio;   // a text file named .wav
    static const TSpeechFixtures& Get();
};

// The pid of a running process of this executable path, 0 when none.
int KernelPid(const std::string& AExe);

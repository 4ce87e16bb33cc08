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

// Speech and text files made on demand in a folder shared by the tests of one
// process; each name is made once. Recordings are 16 kHz mono 16-bit.
class TSpeechMaker {
  public:
    static TSpeechMaker& Get();
    // espeak-ng with the voice ("en-us+f5") at AWpm words per minute (0: its default).
    std::string Say(const std::string& AName, const std::string& AText, const std::string& AVoice,
                    int AWpm = 0);
    // The recordings one after the other, APauseSec of silence after each but the last.
    std::string Join(const std::string& AName, const std::vector<std::string>& AWavs, double APauseSec);
    // White noise of the given amplitude (0..1) mixed in.
    std::string WithNoise(const std::string& AName, const std::string& AWav, double AAmplitude);
    std::string FirstHalf(const std::string& AName, const std::string& AWav);
    std::string Text(const std::string& AName, const std::string& AText);

  private:
    TSpeechMaker();
    bool Has(const std::string& APath) const;
    TTempDir FDir;
};

// The text of a file, empty when it cannot be read.
std::string ReadText(const std::string& APath);

// The pid of a running process of this executable path, 0 when none.
int KernelPid(const std::string& AExe);

// True once every thread of process APid has finished exiting (gone, or a
// zombie): only then are its sockets closed. KernelPid stops naming a killed
// process earlier, as soon as its memory is released.
bool ProcessEnded(int APid);

// The abstract socket name an installation's kernel channel would have without
// its random key (what another local user could take in advance).
std::string PredictableChannelName(const std::string& AKernelDir);

// A copy of the recording in AOut (kept when there): the kernel writes
// scoring data only beside the recording it scores.
std::string CopyInto(const TTempDir& AOut, const std::string& AWav);

// Checks an uploaded answer package: its CRC-32 against the one the seat
// computed, and that it holds every file its own answer sheet names.
#pragma once

#include <string>

// A private (0700) temporary folder for unpacking, removed with everything in
// it when the object goes.
class TRoomTempDir {
  public:
    TRoomTempDir();  // raises std::runtime_error when none can be made
    ~TRoomTempDir();
    TRoomTempDir(const TRoomTempDir&) = delete;
    TRoomTempDir& operator=(const TRoomTempDir&) = delete;
    const std::string& Path() const { return FPath; }

  private:
    std::string FPath;
};

struct TPackageVerdict {
    bool Ok = false;
    std::string Message;  // the reason when not Ok
    std::string Crc;      // the package's CRC-32 text, when it could be read
};

// Any thread; runs 7-Zip (AToolPath holds 7za) with APassword. The sheet is
// AExamineeID + ".xml" inside the package. With AChainKey the package must
// also hold a manifest and an event chain keyed with it that agree with
// every entry.
TPackageVerdict CheckAnswerPackage(const std::string& APackage, const std::string& AExamineeID,
                                   const std::string& ACrcCode, const std::string& AToolPath,
                                   const std::string& APassword, const std::string& AChainKey = "");

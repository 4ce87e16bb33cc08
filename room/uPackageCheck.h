// Checks an uploaded answer package: its CRC-32 against the one the seat
// computed, and that it holds every file its own answer sheet names.
#pragma once

#include <string>

struct TPackageVerdict {
    bool Ok = false;
    std::string Message;  // the reason when not Ok
    std::string Crc;      // the package's CRC-32 text, when it could be read
};

// Any thread; runs 7-Zip (AToolPath holds 7za) with APassword. The sheet is
// AExamineeID + ".xml" inside the package.
TPackageVerdict CheckAnswerPackage(const std::string& APackage, const std::string& AExamineeID,
                                   const std::string& ACrcCode, const std::string& AToolPath,
                                   const std::string& APassword);

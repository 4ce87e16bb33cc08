/*
 * Checks an uploaded answer package in order of cost: existence, the CRC-32 text against the
 * seat's, the examinee's sheet unpacked alone, every file that sheet names present in the archive,
 * and, only with a chain key, a full unpack checked against the manifest. The first failing step
 * sets Message and returns with Ok false. Each TRoomTempDir removes its folder on every return
 * path.
 */
#include "room/uPackageCheck.h"

#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "content/uAnswerManifest.h"
#include "content/uAnswerXML.h"
#include "content/uCompress7z.h"
#include "foundation/uCrc32.h"

namespace fs = std::filesystem;

TRoomTempDir::TRoomTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "examroom-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    FPath = tmpl;
}

TRoomTempDir::~TRoomTempDir() {
    std::error_code ec;
    // The error_code overload never throws, so the destructor cannot throw; a failed removal is
    // ignored.
    fs::remove_all(FPath, ec);
}

TPackageVerdict CheckAnswerPackage(const std::string& APackage, const std::string& AExamineeID,
                                   const std::string& ACrcCode, const std::string& AToolPath,
                                   const std::string& APassword, const std::string& AChainKey) {
    TPackageVerdict v;
    std::error_code ec;
    if (!fs::is_regular_file(APackage, ec)) {
        v.Message = "答卷包" + fs::path(APackage).filename().string() + "不存在";
        return v;
    }
    uint32_t crc = 0;
    if (!FileCrc32(APackage, crc)) {
        v.Message = "答卷包无法读取";
        return v;
    }
    // Set before the comparison, so a mismatch still reports the CRC the room computed.
    v.Crc = Crc32Text(crc);
    // Case-insensitive, so "1A2B" matches "1a2b".
    if (::strcasecmp(v.Crc.c_str(), ACrcCode.c_str()) != 0) {
        v.Message = "答卷包CRC校验不一致（考试机" + ACrcCode + "，考场" + v.Crc + "）";
        return v;
    }
    const std::string sheetName = AExamineeID + ".xml";
    TRoomTempDir temp;
    TCompress7z zip(AToolPath);
    if (!zip.UnZipPackage(APackage, temp.Path(), sheetName, true, APassword)) {
        v.Message = "答卷包无法打开";
        return v;
    }
    std::vector<std::string> names;
    if (!TAnswerXML::NamedFiles(temp.Path() + "/" + sheetName, names)) {
        v.Message = "答卷包中没有可读的答卷" + sheetName;
        return v;
    }
    if (!zip.CheckZipFile(APackage, names, true, APassword)) {
        v.Message = "答卷包不完整";
        return v;
    }
    if (!AChainKey.empty()) {
        TRoomTempDir all;
        if (!zip.UnZipPackage(APackage, all.Path(), "", true, APassword)) {
            v.Message = "答卷包无法打开";
            return v;
        }
        const std::vector<std::string> problems = TAnswerManifest::Verify(all.Path() + "/", AChainKey);
        if (!problems.empty()) {
            v.Message = "答卷包证据链校验失败：";
            // At most three problems are listed: five give the first three joined by "; " and then
            // " …".
            for (size_t i = 0; i < problems.size() && i < 3; ++i) v.Message += (i ? "; " : "") + problems[i];
            if (problems.size() > 3) v.Message += " …";
            return v;
        }
    }
    v.Ok = true;
    return v;
}

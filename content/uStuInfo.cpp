/*
 * Fills a placeholder examinee and renders the examinee fields as "Key=Value" lines, with the
 * stored full paths cut down to their file names.
 */
#include "content/uStuInfo.h"

#include "content/uDataStruct.h"

namespace {

// Returns the text after the last '/', or the whole string when there is none; a path ending in
// '/' gives an empty name.
std::string FileNamePart(const std::string& path) {
    const size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

void TStudentInfo::InitDefault(const TDataStruct& ADataStruct) {
    FTaskId = "Default_Task";
    FManagerCenterId = "Default_Managercenter";
    FExamineeId = "111111110001";
    FBatchId = "Default_Batch";
    FUserId = "1002";
    FName = "默认考生";
    FGender = "男";
    FSeatCode = "01";
    FPhotoFile = ADataStruct.ThemeImagePath() + "defaultphoto.jpg";
    // Reads FExamineeId, which is set a few lines above, so the paper file becomes the default
    // examinee id plus ".oee"; moving this line up would build it from the previous id.
    FPaperFile = ADataStruct.StuPaperPath() + FExamineeId + ".oee";
}

std::vector<std::string> TStudentInfo::GetStuInfoList() const {
    return {
        "Name=" + FName,
        "Gender=" + FGender,
        "ExamineeId=" + FExamineeId,
        "PhotoFile=" + FileNamePart(FPhotoFile),
        "PaperFile=" + FileNamePart(FPaperFile),
        "TaskId=" + FTaskId,
        "TaskType=" + FTaskType,
        "TaskName=" + FTaskName,
        "PlanName=" + FPlanName,
        "PaperCode=" + FPaperCode,
        "BatchId=" + FBatchId,
        "BatchCode=" + FBatchCode,
        "ManagerCenterId=" + FManagerCenterId,
        "VenueName=" + FVenueName,
        "ExamRoom=" + FExamRoom,
    };
}

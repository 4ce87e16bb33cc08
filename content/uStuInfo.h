// The examinee at the desk and the file-transfer endpoints that belong to him.
#pragma once

#include <string>
#include <vector>

class TDataStruct;

class TStudentInfo {
  public:
    virtual ~TStudentInfo() = default;

    // The default examinee of the default task tree; PaperFile is built from
    // ADataStruct's paper folder as it stands at this moment.
    void InitDefault(const TDataStruct& ADataStruct);
    // "Key=Value" lines for the "studentinfo" section of the answer sheet
    // (UserId and SeatCode are not part of it; files by name only).
    std::vector<std::string> GetStuInfoList() const;

#define EC_STU_PROP(N)                  \
    const std::string& N() const {      \
        return F##N;                    \
    }                                   \
    void Set##N(const std::string& v) { \
        F##N = v;                       \
    }
    EC_STU_PROP(Name)
    EC_STU_PROP(UserId)
    EC_STU_PROP(TaskId)
    EC_STU_PROP(TaskType)
    EC_STU_PROP(TaskName)
    EC_STU_PROP(PlanName)
    EC_STU_PROP(Gender)
    EC_STU_PROP(ExamineeId)
    EC_STU_PROP(PhotoFile)
    EC_STU_PROP(PaperFile)
    EC_STU_PROP(BatchId)
    EC_STU_PROP(ManagerCenterId)
    EC_STU_PROP(SeatCode)
    EC_STU_PROP(PaperCode)
    EC_STU_PROP(VenueName)
    EC_STU_PROP(ExamRoom)
    EC_STU_PROP(BatchCode)
#undef EC_STU_PROP

  private:
    std::string FName;
    std::string FUserId;
    std::string FTaskId;
    std::string FTaskType;
    std::string FTaskName;
    std::string FPlanName;
    std::string FGender;
    std::string FExamineeId;
    std::string FPhotoFile;  // full path
    std::string FPaperFile;  // full path
    std::string FBatchId;
    std::string FManagerCenterId;
    std::string FSeatCode;
    std::string FPaperCode;
    std::string FVenueName;
    std::string FExamRoom;
    std::string FBatchCode;
};

// One file-transfer endpoint.
struct IFtp {
    std::string IP;
    std::string Port;
    std::string UserName;
    std::string Password;
    std::string Path;
};

// The examinee's transfer endpoints for the photo, the answer package and the paper.
struct TFtpInfo {
    IFtp FPhoto;
    IFtp FAnswer;
    IFtp FPaper;
};

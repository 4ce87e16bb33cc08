// Status reports over the exam-room server link: each report is a one-way
// command on the status channel ("ShellCmdList").
#pragma once

#include <string>

#include "serverlink/uExamStatusManager.h"

class TExamStatusServRedis : public TExamStatusServ {
  public:
    explicit TExamStatusServRedis(std::string AChannel);

    // The status manager's sender worker. 1 when a subscriber received the
    // report; 0 otherwise, also without a command manager or on a link error.
    int RaiseEvent(TStatusHandler key, const std::string& statusArgs, const std::string& reserve) override;

    const std::string& Channel() const { return FChannel; }

  private:
    std::string FChannel;
};

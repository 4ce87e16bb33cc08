// The page commands' argument parsing: the text a page hands to "SendCmd",
// decoded by each command that reads fields from it. A malformed argument
// may raise std::exception (the dispatcher logs it); nothing else may happen.
#include <cstdint>
#include <exception>
#include <string>

#include "commands/uCmdBase.h"
#include "commands/uCmdData.h"
#include "commands/uCmdMedia.h"
#include "commands/uCmdSection.h"

namespace {

template <class TBuild>
void Try(TBuild&& ABuild) {
    try {
        ABuild();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    const std::string args(reinterpret_cast<const char*>(AData), ASize);
    Try([&] { TCmdRecord(rp_Answer, args, nullptr); });
    Try([&] { TCmdInterrupt(args, nullptr); });
    Try([&] { TCmdJsWaitTime(wt_Prg, args, nullptr); });
    Try([&] { TCmdSectionEnd(args, nullptr); });
    Try([&] { TCmdSaveQuestionAnswer(args, nullptr); });
    Try([&] { TCmdSendQuestionIndex(args, nullptr); });
    Try([&] { TCmdSaveData(args, nullptr); });
    Try([&] { TCmdAuditionResult(args, nullptr); });
    return 0;
}

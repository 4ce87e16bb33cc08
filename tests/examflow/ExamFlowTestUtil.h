// A whole seat for the examination and end flows: the login test's temporary
// installation with the demo paper and Debian's 7-Zip, plus the real scoring
// kernel (kernel2 and the channel library copied into the installation's
// kernel/ folder) and the sound library on its virtual device, whose
// microphone plays the spoken sample the build made with espeak-ng.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "content/uDataStruct.h"
#include "content/uPaper.h"
#include "engines/uEngineManager.h"
#include "engines/uEngineSndUtil.h"
#include "engines/uSndUtilDriver.h"
#include "flow/uFlowManager.h"
#include "loginflow/LoginFlowTestUtil.h"

namespace eftest {

using namespace lftest;

inline const std::string kSeatKernel = std::string(EC_SEAT_DIR) + "/kernel/";
inline const std::string kSpokenSample = kSeatKernel + "virtual_mic.wav";

// Adds the scoring kernel to a tree (its own copy: kernels are told apart by path).
inline void InstallKernel(LoginTree& ATree) {
    for (const char* f : {"kernel2", "libchnUtil.so"})
        fs::copy_file(kSeatKernel + f, ATree.Kernel() + f, fs::copy_options::overwrite_existing);
}

// An engine manager over the sound library's virtual device; ACapture is the
// microphone's WAV (empty: silence).
inline TEngineFactory VirtualEngine(const std::string& ACapture) {
    return [ACapture](const std::string& AKernelPath, int AEvalMode) {
        TSndUtilLibrary config(kSoundLibrary);
        config.SetParam("device_backend", "virtual");
        config.SetParam("virtual_capture_file", ACapture);
        config.SetParam("virtual_fail_open", "0");
        config.SetParam("virtual_fail_after_ms", "0");
        return std::make_unique<TEngineManager>(
            AKernelPath, "", AEvalMode,
            std::make_unique<TEngineSndUtil>(std::make_unique<TSndUtilLibrary>(kSoundLibrary)));
    };
}

inline bool FlowReady(TFlowManager& AMgr, TPhaseMode APhase) {
    return ScriptedPage::WaitUntil(
        [&] {
            return AMgr.CurFlowPhase() == APhase && AMgr.CurFlow() && AMgr.CurFlow()->LoadPageDelayBreak();
        },
        kLong);
}

// True once every pack queued on AServ's packing worker so far is done (the
// worker runs them in order).
inline bool PacksDone(TServiceManager& AServ, int AMs = kLong) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ready = done->get_future();
    AServ.RunOnPackWorker([done] { done->set_value(); });
    return ready.wait_for(std::chrono::milliseconds(AMs)) == std::future_status::ready;
}

inline bool Contains(const std::vector<std::string>& AList, const std::string& AValue) {
    return std::find(AList.begin(), AList.end(), AValue) != AList.end();
}

// True when AExpected appear in AList in this order (others may lie between).
inline bool InOrder(const std::vector<std::string>& AList, const std::vector<std::string>& AExpected) {
    auto at = AList.begin();
    for (const std::string& e : AExpected) {
        at = std::find(at, AList.end(), e);
        if (at == AList.end()) return false;
        ++at;
    }
    return true;
}

// The login and audio-test pages as the examinee goes through them; true
// when the examination flow has started.
inline bool WalkToExam(LoginSeat& ASeat, TFlowManager& AMgr, const std::string& AExamineeId = kExamineeId) {
    ScriptedPage& page = *ASeat.Page;
    AMgr.StartFlow(enum_PMStartEcp);
    if (!FlowReady(AMgr, enum_PMStartEcp)) return false;
    page.Send("login", AExamineeId);
    if (!page.WaitForCallback("OnLoginEnd", kLong)) return false;
    page.Send("verify", "");
    if (!page.WaitForCallback("OnVerifyEnd", kLong)) return false;
    page.Send("waitaudition", "");
    if (!FlowReady(AMgr, enum_PMCheckAudioDevice)) return false;
    page.Send("downloadpaper", "");
    page.Send("record", "_audition|10|a|b|c|d");
    if (!page.WaitForCallback("OnRecordEnd", kLong)) return false;
    page.Send("auditionresult", "1");
    return FlowReady(AMgr, enum_PMStartExam);
}

// Waits until the examination shows section AIndex: its page loaded and the
// load reported to the page.
inline bool WaitForSection(LoginSeat& ASeat, TFlowManager& AMgr, int AIndex) {
    const TSection& section = *GlobVar->Paper().Sections().at(static_cast<size_t>(AIndex));
    const std::string page = ASeat.Serv->DatStruct()->ModulesPath() + section.Category() + ".html";
    return ScriptedPage::WaitUntil(
        [&] {
            const auto loaded = ASeat.Page->LoadedPages();
            return AMgr.CurFlowPhase() == enum_PMStartExam && GlobVar->Paper().SectionIndex() == AIndex &&
                   !loaded.empty() && loaded.back() == page && AMgr.CurFlow() &&
                   AMgr.CurFlow()->LoadPageDelayBreak();
        },
        kLong);
}

// The record command's arguments for a spoken answer to AQuestionId.
inline std::string RecordArgs(LoginSeat& ASeat, const std::string& AQuestionId, int ASeconds,
                              const std::string& APprFile, const std::string& ACategory) {
    const std::string ans = ASeat.Serv->DatStruct()->StuAnsPath();
    return "rec_" + AQuestionId + "|" + std::to_string(ASeconds) + "|" + ans + AQuestionId + ".wav|" + ans +
           AQuestionId + ".dat|" + APprFile + "|" + ACategory;
}

}  // namespace eftest

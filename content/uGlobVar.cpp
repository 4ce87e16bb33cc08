/*
 * Creates and frees the one global state and its parts, and moves its run flags through start-up,
 * login and the reset between examinees. ReadVar sets the channel names and the port together.
 * Reset clears the flags and replaces the paper.
 */
#include "content/uGlobVar.h"

#include <exception>

#include "foundation/uClientCfg.h"
#include "foundation/uLogger.h"

std::unique_ptr<TGlobVar> GlobVar;

TGlobVar::TGlobVar() {
    FClientCfg = std::make_unique<TClientCfg>();
    FPaper = std::make_unique<TPaper>();
}

TGlobVar::~TGlobVar() {
    FClientCfg.reset();
    FPaper.reset();
}

bool TGlobVar::InitCfg(const std::string& LocalConfigFile) {
    try {
        return FClientCfg->LoadLocalCfg(LocalConfigFile);
    } catch (const std::exception& e) {
        GlobalLogError("InitCfg err: %s", e.what());
        return false;
    }
}

void TGlobVar::ReadVar(const std::string& ecpKey, const std::string& channelName,
                       const std::string& agentChannelName) {
    // If any value is empty, all three fields and the port keep their old values.
    if (ecpKey.empty() || channelName.empty() || agentChannelName.empty()) return;
    FKey = ecpKey;
    FClientCmdChannelPrefix = channelName;
    FAgentCmdChannelPrefix = agentChannelName;
    FPort = "6379";
}

void TGlobVar::InitDefault(const std::string& /*APaperPath*/) {
    FIsLogined = true;
    FClientCfg->InitDefault();
}

void TGlobVar::Reset(const std::string& /*APaperPath*/) {
    // FIsOralNormal and the string fields keep their values across a reset.
    FIsExamEnd = false;
    FIsPrepareClose = false;
    FIsCheat = false;
    FIsLeave = false;
    FIsForceEnd = false;
    FIsLogined = false;
    FIsPrepareStart = false;
    ResetPaper();
}

void TGlobVar::ResetPaper() {
    FPaper.reset();
    FPaper = std::make_unique<TPaper>();
}

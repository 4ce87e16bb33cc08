/*
 * Sends each status report as a one-way command, named after its handler, on the channel given at
 * construction.
 */
#include "serverlink/uExamStatusServRedis.h"

#include <exception>

#include "foundation/uLogger.h"
#include "serverlink/uNetCmdManager.h"

TExamStatusServRedis::TExamStatusServRedis(std::string AChannel) : FChannel(std::move(AChannel)) {}

int TExamStatusServRedis::RaiseEvent(TStatusHandler key, const std::string& statusArgs, const std::string&) {
    const char* name = nullptr;
    switch (key) {
        case SetEcpState:
            name = "SetEcpState";
            break;
        case SetExamState:
            name = "SetExamState";
            break;
        case ExamineeLogout:
            name = "ExamineeLogout";
            break;
    }
    // A handler outside the three named ones, or no global command manager, counts as not sent.
    if (name == nullptr || !NetCmdMgr) return 0;
    try {
        return NetCmdMgr->SendOneWayCmd(FChannel, name, statusArgs) ? 1 : 0;
    } catch (const std::exception& e) {
        GlobalLogError("TExamStatusServRedis.RaiseEvent err: %s", e.what());
        return 0;
    }
}

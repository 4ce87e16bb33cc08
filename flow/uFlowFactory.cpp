#include "flow/uFlowEnd.h"
#include "flow/uFlowExamin.h"
#include "flow/uFlowLogin.h"
#include "flow/uFlowManager.h"

// The client's flows, one per phase that has a flow: enum_PMStartEcp (login),
// enum_PMCheckAudioDevice (audio test), enum_PMStartExam (examination),
// enum_PMExaminOver (end), enum_PMTerminateExam (terminate).
void InstallDefaultFlows(TFlowManager& AFlowMgr) {
    AFlowMgr.SetFlowFactory(enum_PMStartEcp,
                            [](TServiceManager* S) { return std::make_unique<TFlowLogin>(S); });
    AFlowMgr.SetFlowFactory(enum_PMCheckAudioDevice,
                            [](TServiceManager* S) { return std::make_unique<TFlowAudioTest>(S); });
    AFlowMgr.SetFlowFactory(enum_PMStartExam,
                            [](TServiceManager* S) { return std::make_unique<TFlowExamin>(S); });
    AFlowMgr.SetFlowFactory(enum_PMExaminOver,
                            [](TServiceManager* S) { return std::make_unique<TFlowEnd>(S); });
    AFlowMgr.SetFlowFactory(enum_PMTerminateExam,
                            [](TServiceManager* S) { return std::make_unique<TFlowTerminate>(S); });
}

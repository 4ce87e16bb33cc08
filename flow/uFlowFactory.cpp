#include "flow/uFlowLogin.h"
#include "flow/uFlowManager.h"

// The client's flows, one per phase that has a flow: enum_PMStartEcp (login),
// enum_PMCheckAudioDevice (audio test), enum_PMStartExam (examination),
// enum_PMExaminOver (end), enum_PMTerminateExam (terminate). Each concrete
// flow registers itself here as it is written, e.g.
//   AFlowMgr.SetFlowFactory(enum_PMStartEcp, [](TServiceManager* S) { return std::make_unique<TFlowLogin>(S);
//   });
void InstallDefaultFlows(TFlowManager& AFlowMgr) {
    AFlowMgr.SetFlowFactory(enum_PMStartEcp,
                            [](TServiceManager* S) { return std::make_unique<TFlowLogin>(S); });
    AFlowMgr.SetFlowFactory(enum_PMCheckAudioDevice,
                            [](TServiceManager* S) { return std::make_unique<TFlowAudioTest>(S); });
}

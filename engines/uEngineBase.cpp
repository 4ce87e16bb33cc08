/*
 * Gives the base engine its default behaviour: it owns a new invoke helper, ResetEngineEvent
 * clears six event slots, and the volume calls do nothing and report zero.
 */
#include "engines/uEngineBase.h"

TEngineBase::TEngineBase() : FEngineInvoker(std::make_unique<TInvokeHelper>()) {}

TEngineBase::~TEngineBase() = default;

void TEngineBase::ResetEngineEvent() {
    FOnSndEnergy = nullptr;
    FOnPlayBegin = nullptr;
    FOnAutoTestEnd = nullptr;
    FOnPlayAffaireEnd = nullptr;
    FOnRecordEnd = nullptr;
    FOnRecordErr = nullptr;
}

void TEngineBase::SetPlayvol(int) {}
void TEngineBase::SetRecordvol(int) {}
int TEngineBase::GetPlayvol() {
    return 0;
}
int TEngineBase::GetRecordvol() {
    return 0;
}

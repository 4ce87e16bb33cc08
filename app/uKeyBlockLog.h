// A keyboard lock that only logs what it is asked: the seat runs unlocked.
// Stands behind the service manager's key-block factory until the X11 lock
// replaces it.
#pragma once

#include "service/uServiceManager.h"

class TKeyBlockLog : public TRaKeyBlockBase {
  public:
    void SetBlockCtrlAltDelete(bool AValue) override { FCtrlAltDelete = AValue; }
    void SetBlockCtrl(bool AValue) override { FCtrl = AValue; }
    void SetBlockAltTab(bool AValue) override { FAltTab = AValue; }
    void SetBlockAltEsc(bool AValue) override { FAltEsc = AValue; }
    void SetBlockAltF4(bool AValue) override { FAltF4 = AValue; }
    void SetBlockWinApps(bool AValue) override { FWinApps = AValue; }
    void SetActive(bool AValue) override;
    bool Active() const override { return FActive; }

  private:
    bool FCtrlAltDelete = false, FCtrl = false, FAltTab = false, FAltEsc = false, FAltF4 = false,
         FWinApps = false, FActive = false;
};

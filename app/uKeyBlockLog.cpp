/*
 * Stores each block setting and, only on a real change of the active state, logs it with all six
 * flags; no key is blocked.
 */
#include "app/uKeyBlockLog.h"

#include "foundation/uLogger.h"

void TKeyBlockLog::SetActive(bool AValue) {
    if (AValue == FActive) return;
    FActive = AValue;
    GlobalLogWarning(
        "TKeyBlockLog: keyboard lock %s (not enforced on this seat: ctrl+alt+del %d, ctrl %d, "
        "alt+tab %d, alt+esc %d, alt+f4 %d, win/apps %d)",
        AValue ? "on" : "off", FCtrlAltDelete, FCtrl, FAltTab, FAltEsc, FAltF4, FWinApps);
}

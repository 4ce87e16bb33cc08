// Process settings Qt WebEngine reads once, at its first use: call
// PrepareWebEngine() at the top of main(), before the QApplication exists.
#pragma once

#include <string>

// Chromium's sandbox cannot run as root: it is switched off then, and only
// then (an inherited switch or "--no-sandbox" flag is dropped otherwise).
// Off-screen runs get software rendering unless the caller chose Chromium
// flags. A DevTools port (QTWEBENGINE_REMOTE_DEBUGGING) is kept only on
// loopback, and Chromium flags never open one. Also shares OpenGL contexts as
// WebEngine wants.
void PrepareWebEngine();

// AFlags (QTWEBENGINE_CHROMIUM_FLAGS) without the switches that would open a
// DevTools port, nor, when not ARoot, "--no-sandbox".
std::string SafeChromiumFlags(const std::string& AFlags, bool ARoot);

// Process settings Qt WebEngine reads once, at its first use: call
// PrepareWebEngine() at the top of main(), before the QApplication exists.
#pragma once

// Chromium's sandbox cannot run as root (a kiosk seat often does): it is
// switched off then. Off-screen runs get software rendering unless the caller
// chose Chromium flags. A DevTools port (QTWEBENGINE_REMOTE_DEBUGGING) is
// kept only on loopback. Also shares OpenGL contexts as WebEngine wants.
void PrepareWebEngine();

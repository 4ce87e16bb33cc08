// The per-user private folder for lock files and local sockets: other local
// users must neither hold our locks nor take our names in advance.
#pragma once

#include <string>

// Any thread. The folder with a trailing '/': $XDG_RUNTIME_DIR when it is a
// folder of ours that only we can enter, else /tmp/examclient-<uid>, else
// $HOME/.examclient-run, each created with mode 0700 when missing and used only
// when it is a real folder (not a link) owned by us without group or other
// rights. Empty when none qualifies.
std::string PrivateRuntimeDir();

// Whether APath is a folder fit to be private: a real folder owned by this
// user with no rights for group or others.
bool IsPrivateDir(const std::string& APath);

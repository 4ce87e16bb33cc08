// Confinement of paths that come from outside (pages, requests): a path counts
// as inside a folder only after symlinks and ".." have been resolved.
#pragma once

#include <string>
#include <vector>

// Any thread. The absolute, symlink-free form of APath: the existing leading
// part is resolved on disk, the rest normalised as text. Empty when APath is
// empty, not absolute or cannot be resolved.
std::string ResolvedPath(const std::string& APath);

// Any thread. Whether APath, resolved, is one of AFolders (resolved the same
// way) or lies below one. Empty folders are skipped; an empty list holds
// nothing.
bool IsPathInside(const std::string& APath, const std::vector<std::string>& AFolders);

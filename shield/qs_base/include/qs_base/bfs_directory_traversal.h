// Breadth-first walk of a folder tree: every regular file at folder depth 1
// (the root's own files) to max_depth goes to the visitor, level by level.
// Symbolic links inside the tree are neither followed nor visited; folders
// that cannot be listed are skipped. max_depth 0 means no limit; a negative
// one visits nothing. The visitor returns false to end the whole walk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qs_base {

using FileVisitor = std::function<bool(std::string path)>;

void BfsDirectoryTraversal(const std::string& root, const FileVisitor& visitor, int32_t max_depth);

}  // namespace qs_base

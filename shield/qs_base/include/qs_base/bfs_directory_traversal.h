// Breadth-first walk of a folder tree: every regular file at folder depth 1
// (the root's own files) to max_depth goes to the visitor, level by level.
//
// The tree belongs to users who may change it under the walk, so it is
// walked by descriptor: the root is opened without following any link, each
// folder relative to its parent with O_DIRECTORY | O_NOFOLLOW, each file with
// O_NOFOLLOW | O_NONBLOCK and its type checked on the descriptor. A link, a
// FIFO, a device, or an entry swapped for one after it was listed is never
// entered, opened for reading or handed over; folders that cannot be opened
// are skipped. max_depth 0 means no limit; a negative one visits nothing.
// The visitor gets the file's path and its open descriptor (valid only during
// the call) and returns false to end the whole walk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qs_base {

using FileVisitor = std::function<bool(const std::string& path, int fd)>;

void BfsDirectoryTraversal(const std::string& root, const FileVisitor& visitor, int32_t max_depth);

}  // namespace qs_base

// RAR members through libarchive. Debian's build of the 7-Zip plug-in lists
// RAR archives but has no RAR decoder; the platform's archive library has
// one. Where the plug-in cannot decode a member of a RAR archive, that member
// is read here (libarchive's RAR and RAR5 readers), as part of the same
// stand-in layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace scrivel {

struct ExtractResult;

// Whether the file starts with a RAR 1.5-4.x or RAR 5 signature.
bool IsRarFile(const std::filesystem::path& archive);

// Writes the member at index (counting from 0, in the archive's order, as the
// plug-in lists them) to a new file at destination (created as
// OutputFileStream does), stopping past limit bytes. The member is found by
// its place: its name may be read in another character set on either side
// (UTF-8 bytes taken as Latin-1). member_path guards against a listing out
// of step: an ASCII name there must be the member's own. On failure, *error
// says why; a partly written file stays.
ExtractResult ExtractRarMember(const std::filesystem::path& archive, uint32_t index, const std::string& member_path,
                               const std::filesystem::path& destination, uint64_t limit, std::string* error);

}  // namespace scrivel

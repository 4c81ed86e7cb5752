// A measured reference set kept in a file, so that many grading runs read it instead of
// decoding and measuring the same references each.
//
// Layout, all numbers little-endian:
//   "LVREFSET"              8 bytes, the magic
//   SHA-256                 32 bytes, over everything after it
//   format                  u32 (REFERENCE_FILE_FORMAT)
//   engine version          u64 length + bytes: the build that measured the set
//   payload                 the ReferenceLoading, then every field of the ReferenceSet but its
//                           Oklab form; doubles as their IEEE bits, records as tagged values
// The Oklab form is derived from the pixels on reading, as measuring derives it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumivane/references.hpp"

namespace lumivane {

inline constexpr std::uint32_t REFERENCE_FILE_FORMAT = 1;

struct StoredReferences {
    ReferenceSet set;
    ReferenceLoading how;  // as measured; remove_frames is never stored
};

// The file's bytes for a measured set.
std::string reference_file_bytes(const ReferenceSet& set, const ReferenceLoading& how);

// The set back from the bytes of a file named `name`. ValueError when they are no reference
// file, are damaged, or come from another format or engine version; every length is checked
// against the bytes at hand before anything is allocated for it.
StoredReferences parse_reference_file(std::string_view bytes, const std::string& name);

// Writes the file atomically (support/files.hpp).
void write_reference_file(const std::string& path, const ReferenceSet& set, const ReferenceLoading& how);

// Reads and checks the file; FileNotFoundError when it is missing, else as parse_reference_file.
StoredReferences read_reference_file(const std::string& path);

}  // namespace lumivane

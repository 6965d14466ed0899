// The fixed file version a file carries, as the system's version record
// holds it: two 32-bit words, major << 16 | minor and release << 16 | build.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// False when the file has no sound version record, or cannot be read; the
// words are then left as they were.
bool ReadFixedFileVersion(const std::string& path, uint32_t& mostSignificant, uint32_t& leastSignificant);

// The same for the running program's own file, taken from the program as it
// is loaded: the record its file holds, without opening the file again.
bool ReadRunningProgramVersion(uint32_t& mostSignificant, uint32_t& leastSignificant);

}  // namespace platform

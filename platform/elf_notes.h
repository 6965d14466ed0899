// Finding one note in an ELF file, read from disk: 32- and 64-bit, either
// byte order. Notes are looked for through the section headers, or through
// the program headers when the file has no section headers.
//
// Any file is safe to pass: a file that is missing, not regular, not ELF,
// truncated or damaged gives false, never a crash or an unbounded read.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct TElfNote {
  std::string descriptor;  // the note's bytes, as stored
  bool bigEndian = false;  // byte order of the file, and so of the descriptor's words
};

// The first note named `name` (without its NUL) of `type`; false when none is.
bool FindElfNote(const std::string& path, std::string_view name, uint32_t type, TElfNote& note);

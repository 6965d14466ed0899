// A file's version as text.
#pragma once
#include <string>

// The file version of `fileName` (empty: the file of the module holding this
// function) formatted with `format`, which is given four integers: major,
// minor, release and build. Empty when the file has no version record or
// cannot be read; that is no failure.
//
// `format` takes the integer conversions d, i, u, o, x and X with flags, a
// width and a precision of up to three digits each, and %% for a percent
// sign; any other % sequence, and a conversion beyond the fourth, is copied
// as it stands, so no format can read what was not passed.
std::string GetFileVersionString(const std::string& fileName, const std::string& format);

// The same for the running program, from the record it carries as loaded:
// what GetFileVersionString gives for the program's own file.
std::string GetRunningProgramVersionString(const std::string& format);

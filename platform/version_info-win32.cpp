// The version resource of a Windows file, read with the version API.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <vector>

#include "platform/version_info.h"

namespace platform {

bool ReadFixedFileVersion(const std::string& path, uint32_t& mostSignificant, uint32_t& leastSignificant) {
  DWORD unused = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &unused);
  if (size == 0) return false;
  std::vector<char> record(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, record.data())) return false;
  void* root = nullptr;
  UINT rootSize = 0;
  // The root block holds the fixed file information.
  if (!VerQueryValueA(record.data(), "\\", &root, &rootSize) || root == nullptr ||
      rootSize < sizeof(VS_FIXEDFILEINFO))
    return false;
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(root);
  if (fixed->dwSignature != 0xFEEF04BD) return false;
  mostSignificant = fixed->dwFileVersionMS;
  leastSignificant = fixed->dwFileVersionLS;
  return true;
}

bool ReadRunningProgramVersion(uint32_t& mostSignificant, uint32_t& leastSignificant) {
  char path[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) return false;
  return ReadFixedFileVersion(std::string(path, length), mostSignificant, leastSignificant);
}

}  // namespace platform

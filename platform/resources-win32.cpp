// The executable's resources as the system keeps them: FindResourceA and the
// rest look the name up without regard to letter case.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <string>

#include "platform/resources.h"

namespace platform {

namespace {

// Its address names the module that holds this code.
const char kModuleAnchor = 0;

}  // namespace

bool FindLinkedResource(uintptr_t type, std::string_view name, std::string_view& data) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          &kModuleAnchor, &module))
    return false;
  const std::string zeroTerminated(name);
  HRSRC found = FindResourceA(module, zeroTerminated.c_str(), MAKEINTRESOURCEA(type));
  if (found == nullptr) return false;
  HGLOBAL loaded = LoadResource(module, found);
  if (loaded == nullptr) return false;
  const void* bytes = LockResource(loaded);
  DWORD size = SizeofResource(module, found);
  if (bytes == nullptr && size != 0) return false;
  data = std::string_view(static_cast<const char*>(bytes), size);
  return true;
}

}  // namespace platform

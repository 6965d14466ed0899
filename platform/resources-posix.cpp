#include "platform/resources.h"

#include <cstring>

// The linker brackets a section whose name is a C identifier with these two
// symbols. Weak, so that an executable without any resource still links and
// simply finds none; hidden, so each module sees its own records.
extern "C" {
extern const platform::ResourceRecord __start_xtrov_resources[] __attribute__((weak, visibility("hidden")));
extern const platform::ResourceRecord __stop_xtrov_resources[] __attribute__((weak, visibility("hidden")));
}

namespace platform {

namespace {

bool SameNameAscii(const char* recordName, std::string_view name) {
  if (recordName == nullptr || std::strlen(recordName) != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(recordName[i]), b = static_cast<unsigned char>(name[i]);
    if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

bool FindLinkedResource(uintptr_t type, std::string_view name, std::string_view& data) {
  const ResourceRecord* first = __start_xtrov_resources;
  const ResourceRecord* last = __stop_xtrov_resources;
  if (first == nullptr || last == nullptr) return false;
  for (const ResourceRecord* record = first; record < last; ++record) {
    if (record->type != type || !SameNameAscii(record->name, name)) continue;
    if (record->end < record->begin) return false;
    data = std::string_view(reinterpret_cast<const char*>(record->begin),
                            static_cast<size_t>(record->end - record->begin));
    return true;
  }
  return false;
}

}  // namespace platform

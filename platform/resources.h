// Data linked into the executable under a type and a name, the way the tool
// carries its help text.
//
// Each resource is one ResourceRecord in the section "xtrov_resources"; the
// build writes the records and their data with xtrov_add_resource()
// (shell/cmake/resources.cmake). The lookup sees the records of the module
// that holds this code, which for the tool is the executable.
#pragma once
#include <cstdint>
#include <string_view>

namespace platform {

inline constexpr uintptr_t kResourceTypeRcData = 10;  // raw bytes

// One record, four address-sized words in this order.
struct ResourceRecord {
  const char* name;            // zero-terminated
  const unsigned char* begin;  // first byte of the data
  const unsigned char* end;    // one past its last byte
  uintptr_t type;
};

// The bytes of the resource `name` (ASCII letter case ignored) of `type`;
// false when the executable carries no such resource.
bool FindLinkedResource(uintptr_t type, std::string_view name, std::string_view& data);

}  // namespace platform

// A read-only stream over a resource linked into the executable.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "classlib/exceptions.h"
#include "platform/resources.h"

class TResourceStream {
 public:
  // Raises EResNotFound when the executable carries no resource `name` of `type`.
  TResourceStream(const std::string& name, uintptr_t type) {
    if (!platform::FindLinkedResource(type, name, FData)) throw EResNotFound("Resource " + name + " not found");
  }

  size_t Size() const { return FData.size(); }
  size_t Position() const { return FPosition; }

  // Copies up to `count` bytes from the position on and moves past them.
  size_t Read(char* buffer, size_t count) {
    size_t n = std::min(count, FData.size() - FPosition);
    std::copy_n(FData.data() + FPosition, n, buffer);
    FPosition += n;
    return n;
  }

 private:
  std::string_view FData;
  size_t FPosition = 0;
};

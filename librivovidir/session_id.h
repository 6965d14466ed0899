// The random id that lets the service keep one search's result list while
// this process pages through it.
#pragma once
#include <cstdint>

namespace rivovidir {

// Random per process: drawn on first use and drawn again in a forked child,
// so that two processes never share one result list. Never zero.
uint64_t processSessionId();

}  // namespace rivovidir

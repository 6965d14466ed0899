// Fork and join for the parts of one scan, on threads kept for the purpose:
// starting a thread for each search cost more than a quarter of a plain scan
// of a million names.
#pragma once

#include <cstddef>
#include <functional>

namespace trovex {

// At most this many parts run at once: the caller and the helper threads.
size_t parallelPartsLimit();

// Runs part(0) ... part(count - 1) and returns when all have run. The caller
// runs parts too, and any part no helper has taken by then: a search never
// waits for a helper busy with another search. The first exception a part
// throws is thrown here once every part has ended.
void runParts(size_t count, const std::function<void(size_t)>& part);

}  // namespace trovex

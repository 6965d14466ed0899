// Tells the service manager that started this process (a systemd unit of
// Type=notify) how the service is doing: one datagram of "KEY=value" lines
// ("READY=1", "STATUS=...", "STOPPING=1") to the socket named by
// $NOTIFY_SOCKET. Written out here, a few lines, rather than taken from a
// library the service would then need at run time.
#pragma once

#include <string_view>

namespace trovex {

// False when no manager asked for notices or the datagram could not be sent;
// nothing else happens either way.
bool notifyServiceManager(std::string_view state);

}  // namespace trovex

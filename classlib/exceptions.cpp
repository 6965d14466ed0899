/*
 * Turns an I/O failure code into the message its exception carries; a code without a text of its
 * own keeps its number, so 7 gives "I/O error 7".
 */
#include "classlib/exceptions.h"

std::string InOutErrorMessage(int code) {
  switch (code) {
    case 2: return "File not found";
    case 3: return "Invalid filename";
    case 4: return "Too many open files";
    case 5: return "File access denied";
    case 100: return "Read beyond end of file";
    case 101: return "Disk full";
    case 106: return "Invalid numeric input";
    default: return "I/O error " + std::to_string(code);
  }
}

EInOutError::EInOutError(int code) : Exception(InOutErrorMessage(code)), FErrorCode(code) {}

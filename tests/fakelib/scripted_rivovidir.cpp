// A scripted stand-in for the client library, for end-to-end tests of the tool.
// It exports the same three functions and answers them as a scenario file says,
// and it records every call so that a test can check what the tool asked for.
//
// XTROV_FAKE_SCENARIO names the scenario file: one directive a line, blank
// lines and lines starting with '#' ignored.
//
//   check <status>        what CheckRequirement returns (default 0)
//   launch <result> [delay=<ms>] [marker=<path>]
//                         LaunchTrovex creates the empty file <path> (when given),
//                         sleeps <ms>, then returns <result> (default 0, no delay)
//   matches <n>           number of matches of the search (default 0)
//   request <n>|* [status=<s>] [count=asked|<k>] [total=<t>]
//                 [call=sync|thread|never] [delay=<ms>] [reserved=<v>]
//                         how the <n>th call of _Find (counted from 1) is answered;
//                         '*' for every call that has no line of its own.
//                         status   what _Find returns (default 0)
//                         count    asked (default): as many as the page size asks
//                                  for, fewer at the end of the matches, 0 past it;
//                                  <k>: exactly k, whatever was asked
//                         total    the total passed to the callback (default <matches>)
//                         call     sync (default): during _Find on the calling thread;
//                                  thread: from a thread of its own, <delay> ms after
//                                  _Find was called (so normally after it returned);
//                                  never: no callback at all
//                         delay    ms before the callback (sync: before it, inside _Find)
//                         reserved the fourth callback argument (default 0xA5A5A5A5)
//   path <index> <text>   the path of match <index>; the text runs to the end of
//                         the line, \xHH is one byte and \\ a backslash. Every
//                         other match <i> is /fake/dir/file<i> with six digits.
//
// XTROV_FAKE_LOG names the call log (appended to; nothing is logged without it).
// One line per event, fields separated by a tab:
//
//   CheckRequirement
//   LaunchTrovex
//   _Find  <n>  <arg 1> ... <arg 13>
//   callback  <n>  <count>  <total>  caller|own
//
// Strings are written in double quotes with \\, \", \t, \n, \r and \xHH (for
// every byte below 0x20 or from 0x7F) escaped; a null pointer is written NULL
// without quotes, so an empty string ("") and a missing one differ. Argument 2
// is "callback" or NULL. Numbers are decimal; flags and argument 13 are the raw
// 32-bit slot values. The callback line says on which thread it was made:
// caller (inside _Find) or own (the library's thread).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "librivovidir/rivovidir.h"

// Windows has no close-on-exec flag, and its open() translates line ends
// unless told the file is binary.
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace trovex::fake {
namespace {

enum class CallMode { kSync, kThread, kNever };

struct RequestScript {
  int32_t status = 0;
  bool countAsked = true;
  int32_t count = 0;
  bool totalGiven = false;
  int32_t total = 0;
  CallMode call = CallMode::kSync;
  int delayMs = 0;
  uint32_t reserved = 0xA5A5A5A5u;
};

struct Scenario {
  int32_t check = 0;
  int32_t launchResult = 0;
  int launchDelayMs = 0;
  std::string launchMarker;
  int32_t matches = 0;
  RequestScript anyRequest;
  std::map<int, RequestScript> requests;
  std::map<int32_t, std::string> paths;
};

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      if (text[i + 1] == '\\') {
        out += '\\';
        ++i;
        continue;
      }
      if (text[i + 1] == 'x' && i + 3 < text.size()) {
        out += static_cast<char>(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

long number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 0); }

RequestScript parseRequest(std::istringstream& words) {
  RequestScript script;
  std::string word;
  while (words >> word) {
    size_t eq = word.find('=');
    std::string key = word.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
    if (key == "status") {
      script.status = static_cast<int32_t>(number(value));
    } else if (key == "count") {
      script.countAsked = value == "asked";
      if (!script.countAsked) script.count = static_cast<int32_t>(number(value));
    } else if (key == "total") {
      script.totalGiven = true;
      script.total = static_cast<int32_t>(number(value));
    } else if (key == "call") {
      script.call = value == "thread" ? CallMode::kThread : value == "never" ? CallMode::kNever : CallMode::kSync;
    } else if (key == "delay") {
      script.delayMs = static_cast<int>(number(value));
    } else if (key == "reserved") {
      script.reserved = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
    }
  }
  return script;
}

Scenario loadScenario() {
  Scenario scenario;
  const char* fileName = std::getenv("XTROV_FAKE_SCENARIO");
  if (fileName == nullptr) return scenario;
  std::ifstream file(fileName);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string directive;
    words >> directive;
    if (directive == "check") {
      std::string value;
      words >> value;
      scenario.check = static_cast<int32_t>(number(value));
    } else if (directive == "launch") {
      std::string word;
      words >> word;
      scenario.launchResult = static_cast<int32_t>(number(word));
      while (words >> word) {
        if (word.rfind("delay=", 0) == 0) scenario.launchDelayMs = static_cast<int>(number(word.substr(6)));
        if (word.rfind("marker=", 0) == 0) scenario.launchMarker = word.substr(7);
      }
    } else if (directive == "matches") {
      std::string value;
      words >> value;
      scenario.matches = static_cast<int32_t>(number(value));
    } else if (directive == "request") {
      std::string which;
      words >> which;
      RequestScript script = parseRequest(words);
      if (which == "*")
        scenario.anyRequest = script;
      else
        scenario.requests[static_cast<int>(number(which))] = script;
    } else if (directive == "path") {
      std::string index;
      words >> index;
      std::string rest;
      std::getline(words, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      scenario.paths[static_cast<int32_t>(number(index))] = unescape(rest);
    }
  }
  return scenario;
}

const Scenario& scenario() {
  static const Scenario loaded = loadScenario();
  return loaded;
}

std::string quoted(const char* text) {
  if (text == nullptr) return "NULL";
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    char hex[8];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// One write per event with O_APPEND, so lines from two threads never mix.
void logLine(const std::string& line) {
  const char* fileName = std::getenv("XTROV_FAKE_LOG");
  if (fileName == nullptr) return;
  int fd = open(fileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_BINARY, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = write(fd, data, left);
    if (written < 0) break;
    data += written;
    left -= static_cast<size_t>(written);
  }
  close(fd);
}

std::string pathOf(int64_t index) {
  auto found = scenario().paths.find(static_cast<int32_t>(index));
  if (found != scenario().paths.end()) return found->second;
  char text[40];
  std::snprintf(text, sizeof text, "/fake/dir/file%06lld", static_cast<long long>(index));
  return text;
}

void sleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void deliver(int request, TFindCallback callback, const std::vector<std::string>& paths, int32_t total,
             uint32_t reserved, bool ownThread) {
  std::vector<const char*> pointers;
  pointers.reserve(paths.size());
  for (const std::string& path : paths) pointers.push_back(path.c_str());
  int32_t count = static_cast<int32_t>(paths.size());
  logLine("callback\t" + std::to_string(request) + "\t" + std::to_string(count) + "\t" + std::to_string(total) +
          "\t" + (ownThread ? "own" : "caller"));
  callback(pointers.data(), count, total, reserved);
}

std::atomic<int> findCalls{0};

}  // namespace
}  // namespace trovex::fake

using namespace trovex::fake;

extern "C" int32_t CheckRequirement(void) {
  logLine("CheckRequirement");
  return scenario().check;
}

// Built once without this export, to see that the tool refuses to start then.
#ifndef SCRIPTED_WITHOUT_LAUNCH
extern "C" int32_t LaunchTrovex(void) {
  logLine("LaunchTrovex");
  const Scenario& script = scenario();
  if (!script.launchMarker.empty()) {
    int fd = open(script.launchMarker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_BINARY, 0644);
    if (fd >= 0) close(fd);
  }
  sleepMs(script.launchDelayMs);
  return script.launchResult;
}
#endif

extern "C" int32_t rivovidir_find(const char* searchText, TFindCallback callback, const char* includeDir,
                                  const char* excludeDir, const char* unusedText, int32_t pageSize,
                                  int32_t startIndex, uint32_t matchAny, uint32_t wholeWord,
                                  uint32_t caseSensitive, uint32_t returnDirs, uint32_t returnFiles,
                                  uint32_t timeoutValue) {
  const int request = ++findCalls;
  std::string line = "_Find\t" + std::to_string(request);
  for (const std::string& field :
       {quoted(searchText), std::string(callback ? "callback" : "NULL"), quoted(includeDir), quoted(excludeDir),
        quoted(unusedText), std::to_string(pageSize), std::to_string(startIndex), std::to_string(matchAny),
        std::to_string(wholeWord), std::to_string(caseSensitive), std::to_string(returnDirs),
        std::to_string(returnFiles), std::to_string(timeoutValue)})
    line += "\t" + field;
  logLine(line);

  const Scenario& script = scenario();
  auto own = script.requests.find(request);
  const RequestScript& answer = own != script.requests.end() ? own->second : script.anyRequest;
  if (answer.call == CallMode::kNever || callback == nullptr) return answer.status;

  int32_t count = answer.count;
  if (answer.countAsked) {
    int64_t left = static_cast<int64_t>(script.matches) - startIndex;
    count = static_cast<int32_t>(left <= 0 ? 0 : left < pageSize ? left : pageSize);
    if (count < 0) count = 0;
  }
  std::vector<std::string> paths;
  paths.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (int32_t i = 0; i < count; ++i) paths.push_back(pathOf(static_cast<int64_t>(startIndex) + i));
  const int32_t total = answer.totalGiven ? answer.total : script.matches;

  if (answer.call == CallMode::kThread) {
    std::thread([=, paths = std::move(paths)] {
      sleepMs(answer.delayMs);
      deliver(request, callback, paths, total, answer.reserved, true);
    }).detach();
  } else {
    sleepMs(answer.delayMs);
    deliver(request, callback, paths, total, answer.reserved, false);
  }
  return answer.status;
}

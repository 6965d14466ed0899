// The entry: picks help, version or search, makes sure the service is ready,
// runs the search, and reports any failure as one line.
//
// Exit status: 0 when the mode ran to its end, 1 when the search service could
// not serve the search, 2 when a failure was reported.
#include <new>
#include <string>

#include "classlib/exceptions.h"
#include "classlib/textio.h"
#include "commandline/options.h"
#include "platform/arguments.h"
#include "platform/console.h"
#include "platform/process.h"
#include "search/cmdfind.h"
#include "search/rivovidir.h"
#include "shell/stderr_notes.h"
#include "shell/xtrov.h"

namespace {

constexpr char kLaunchPrompt[] = "Trovex is not running, do you wish to run trovex now? <Y/N>";
constexpr unsigned kLaunchWaitMs = 500;
// "Execution finished; debug wait, press any key to continue" in code page 936.
constexpr char kDebuggerPauseMessage[] =
    "\xD6\xB4\xD0\xD0\xCD\xEA\xB1\xCF.\xB5\xF7\xCA\xD4\xB5\xC8\xB4\xFD,\xB0\xB4\xC8\xCE\xD2\xE2\xBC\xFC\xBC\xCC\xD0\xF8...";

enum ExitStatus { kCompleted = 0, kServiceFailed = 1, kFailureReported = 2 };

// Readiness and the launch prompt; false when the search cannot go on.
bool TrovexReady() {
  int32_t readiness = CheckRequirement();
  if (readiness == kRivovidirOk) return true;
  if (readiness != kRivovidirNotRunning) {
    // Not installed, too old or unreachable: say so rather than end without a
    // word. A status with no message of its own ends the run silently.
    std::string message = StatusMessage(readiness);
    if (!message.empty()) {
      StdOut().WriteLn(message);
      IOTest();
    }
    return false;
  }
  StdOut().Write(kLaunchPrompt);
  StdOut().Flush();
  IOTest();
  char answer = StdIn().ReadChar();
  IOTest();
  if (answer != 'Y' && answer != 'y') return false;
  LaunchTrovex();
  platform::Sleep(kLaunchWaitMs);
  StdOut().WriteLn();
  IOTest();
  return true;
}

ExitStatus RunSearch() {
  if (!TrovexReady()) return kServiceFailed;
  TrovexCLI = new TTrovexCLI();  // lives until the process ends
  if (PagedDisplay) TrovexCLI->SetPageSize(static_cast<int32_t>(platform::ConsoleWindowHeight()));
  TrovexCLI->Run();
  if (TrovexCLI->StatusReported()) return kServiceFailed;
  TTrovexCLI::TCut cut = TrovexCLI->LimitCut();
  if (cut.Cut) {
    // The note follows the last result on the screen.
    StdOut().Flush();
    IOTest();
    NoteLimitCut(cut.Written, cut.Total);
  }
  return kCompleted;
}

void DebuggerPause() {
  if (platform::DebuggerFlag() != 1) return;
  StdOut().WriteLn();
  IOTest();
  StdOut().WriteLn(kDebuggerPauseMessage);
  IOTest();
  StdOut().Flush();
  IOTest();
  platform::ReadKeyNoEcho();
}

void ReportFailure(const char* className, const std::string& message) {
  StdOut().Write(className);
  StdOut().Write(": ");
  StdOut().WriteLn(message);
  StdOut().Flush();
  TakeInOutResult();  // nowhere left to report a failure of the report itself
}

ExitStatus RunEntry() {
  try {
    ExitStatus status = kCompleted;
    bool hasArguments = ParseCommandLine();
    NoteUnknownSwitches(UnknownSwitches);
    if (!hasArguments || HelpRequested) {
      ShowBanner();
      ShowHelp();
    } else if (VersionRequested) {
      ShowBanner();
      ShowVersion();
    } else {
      status = RunSearch();
      if (status == kServiceFailed && !TrovexCLI) {
        // The early ends: nothing more is written and there is no pause.
        StdOut().Flush();
        IOTest();
        return status;
      }
    }
    DebuggerPause();
    // What the buffer still holds must reach its file before success is claimed.
    StdOut().Flush();
    IOTest();
    return status;
  } catch (const Exception& failure) {
    ReportFailure(failure.ClassName(), failure.Message());
  } catch (const std::bad_alloc&) {
    ReportFailure("EOutOfMemory", "Out of memory");
  }
  return kFailureReported;
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetProcessArguments(argc, argv);
  platform::ConsoleStartup();
  ResetOptions();
  return RunEntry();
}

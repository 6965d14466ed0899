#include <string>

#include "classlib/resourcestream.h"
#include "classlib/stringlist.h"
#include "classlib/textio.h"
#include "platform/process.h"
#include "search/product_address.h"
#include "shell/verUtil.h"
#include "shell/xtrov.h"

namespace {
// The "\n" is a backslash and an n: the banner is one line.
constexpr char kBanner[] = "xtrov - Quorvex command line search tool, for more info on Quorvex\\nplease go to ";
constexpr char kHelpResourceName[] = "README";
}  // namespace

void ShowBanner() {
  StdOut().Write(kBanner);
  StdOut().WriteLn(kProductWebAddress);
  IOTest();
}

void ShowHelp() {
  TResourceStream stream(kHelpResourceName, platform::kResourceTypeRcData);
  // Sized for the bytes left in the stream, then cut to the count Read returns, so a short read
  // leaves no zero bytes at the end.
  std::string text(stream.Size() - stream.Position(), '\0');
  text.resize(stream.Read(text.data(), text.size()));
  TStringList lines;
  lines.SetText(text);
  StdOut().Write(lines.Text());
  StdOut().Flush();
  IOTest();
}

void ShowVersion() {
  StdOut().Write("Version: ");
  // The record of the executable's file, as the program carries it loaded:
  // opening the file again would take a third of the run.
  StdOut().WriteLn(GetRunningProgramVersionString("%d.%d.%d.%d"));
  IOTest();
}

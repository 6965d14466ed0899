#include "trovex/service/command_line.h"

#include <charconv>
#include <string_view>

#include "trovex/index/index_scope.h"

namespace trovex {

namespace {

constexpr uint32_t kLongestDelayMs = 3600 * 1000;

// Accepts plain decimal digits only, from 0 to max inclusive.
uint32_t parseNumber(const std::string& text, std::string_view option, uint32_t max) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Each test catches something different: ec is set for "", "-1" and values beyond 32 bits, end
  // stops early at the 'x' of "12x", and the last test refuses a number that parsed but exceeds
  // max, such as 70000 with a max of 65535.
  if (ec != std::errc() || end != text.data() + text.size() || value > max)
    throw UsageError(std::string(option) + ": not a number from 0 to " + std::to_string(max) + ": " + text);
  return value;
}

void needsText(const std::string& value, std::string_view option, std::string_view what) {
  if (value.empty()) throw UsageError(std::string(option) + " needs " + std::string(what));
}

// One option of the service. `value` names its argument in the help (empty:
// it takes none); an option without help is a test hook and is not shown.
struct OptionSpec {
  std::string_view name;
  std::string_view value;
  std::string_view help;  // lines after the first are indented under it
  bool repeatable;
  void (*apply)(CommandLine& cl, const std::string& value, std::string_view name);
};

// clang-format off
constexpr OptionSpec kOptions[] = {
    {"--foreground", "", "stay attached and log to standard error", false,
     [](CommandLine& cl, const std::string&, std::string_view) { cl.foreground = true; }},
    {"--root", "DIR", "index DIR (repeatable); replaces the roots of the\nconfig file", true,
     [](CommandLine& cl, const std::string& v, std::string_view n) { needsText(v, n, "a directory"); cl.roots.push_back(v); }},
    {"--exclude", "PATH", "do not enter PATH (repeatable); adds to the config file", true,
     [](CommandLine& cl, const std::string& v, std::string_view n) { needsText(v, n, "a path"); cl.excludes.push_back(v); }},
    {"--exclude-name", "NAME", "do not enter directories named NAME (repeatable);\nadds to the config file", true,
     [](CommandLine& cl, const std::string& v, std::string_view n) {
       if (!isDirectoryName(v)) throw UsageError(std::string(n) + " needs a directory name without '/', not '" + v + "'");
       cl.excludeNames.push_back(v); }},
    {"--config", "FILE", "read FILE instead of $XDG_CONFIG_HOME/trovex/config", false,
     [](CommandLine& cl, const std::string& v, std::string_view n) { needsText(v, n, "a file"); cl.configFile = v; }},
    {"--test-protocol-version", "N", "", false,
     [](CommandLine& cl, const std::string& v, std::string_view n) {
       cl.hooks.protocolVersion = static_cast<uint16_t>(parseNumber(v, n, 0xFFFF)); }},
    {"--test-reply-delay-ms", "MS", "", false,
     [](CommandLine& cl, const std::string& v, std::string_view n) { cl.hooks.replyDelayMs = parseNumber(v, n, kLongestDelayMs); }},
    {"--test-search-delay-ms", "MS", "", false,
     [](CommandLine& cl, const std::string& v, std::string_view n) { cl.hooks.searchDelayMs = parseNumber(v, n, kLongestDelayMs); }},
    {"--test-scan-delay-ms", "MS", "", false,
     [](CommandLine& cl, const std::string& v, std::string_view n) { cl.hooks.scanDelayMs = parseNumber(v, n, kLongestDelayMs); }},
    {"--test-rescan-delay-ms", "MS", "", false,
     [](CommandLine& cl, const std::string& v, std::string_view n) { cl.hooks.rescanDelayMs = parseNumber(v, n, kLongestDelayMs); }},
    {"--test-load-delay-ms", "MS", "", false,
     [](CommandLine& cl, const std::string& v, std::string_view n) { cl.hooks.loadDelayMs = parseNumber(v, n, kLongestDelayMs); }},
    {"--test-fail-rescans", "N", "", false,
     [](CommandLine& cl, const std::string& v, std::string_view n) { cl.hooks.failRescans = parseNumber(v, n, 1000); }},
    {"--test-watcher", "KIND", "", false,
     [](CommandLine& cl, const std::string& v, std::string_view) {
       if (v == "inotify") cl.hooks.watcher = WatcherChoice::kInotify;
       else if (v == "fanotify") cl.hooks.watcher = WatcherChoice::kFanotify;
       else if (v == "none") cl.hooks.watcher = WatcherChoice::kNone;
       else throw UsageError("--test-watcher: inotify, fanotify or none, not " + v); }},
    {"--test-drop-events", "N", "", false,
     [](CommandLine& cl, const std::string& v, std::string_view n) { cl.hooks.dropEveryNthBatch = parseNumber(v, n, 1000000); }},
    {"--test-max-watches", "N", "", false,
     [](CommandLine& cl, const std::string& v, std::string_view n) { cl.hooks.maxWatches = parseNumber(v, n, 100000000); }},
    {"--test-save-pause-ms", "MS", "", false,
     [](CommandLine& cl, const std::string& v, std::string_view n) { cl.hooks.savePauseMs = parseNumber(v, n, kLongestDelayMs); }},
    {"--test-save-quiet-ms", "MS", "", false,
     [](CommandLine& cl, const std::string& v, std::string_view n) { cl.hooks.saveQuietMs = parseNumber(v, n, kLongestDelayMs); }},
    {"--test-first-scan-wait-ms", "MS", "", false,
     [](CommandLine& cl, const std::string& v, std::string_view n) { cl.hooks.firstScanWaitAtStopMs = parseNumber(v, n, kLongestDelayMs); }},
    {"--test-load-list", "FILE", "", false,
     [](CommandLine& cl, const std::string& v, std::string_view) {
       if (v.empty() || v[0] != '/') throw UsageError("--test-load-list needs an absolute file name");
       cl.hooks.pathList = v; }},
};
// clang-format on

// The option args[i] names ("--name", "--name=value", or "--name value",
// advancing i past the value), or null.
const OptionSpec* matchOption(const std::vector<std::string>& args, size_t& i, std::string& value) {
  std::string_view arg = args[i];
  for (const OptionSpec& o : kOptions) {
    if (arg.substr(0, o.name.size()) != o.name) continue;
    if (arg.size() == o.name.size()) {
      if (o.value.empty()) return &o;
      if (i + 1 >= args.size()) throw UsageError(std::string(o.name) + " needs a value");
      value = args[++i];
      return &o;
    }
    if (arg[o.name.size()] == '=' && !o.value.empty()) {
      value = std::string(arg.substr(o.name.size() + 1));
      return &o;
    }
  }
  return nullptr;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  bool serviceOptions = false;  // any option that only makes sense when running the service
  std::optional<CommandMode> command;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      cl.mode = CommandMode::Help;
      return cl;
    }
    if (arg == "--version") {
      cl.mode = CommandMode::Version;
      return cl;
    }
    std::string value;
    if (const OptionSpec* option = matchOption(args, i, value)) {
      option->apply(cl, value, option->name);
      serviceOptions = true;
    } else if (!arg.empty() && arg[0] == '-') {
      throw UsageError("unknown option: " + arg);
    } else if (command) {
      throw UsageError("unexpected argument: " + arg);
    } else if (arg == "status") {
      command = CommandMode::Status;
    } else if (arg == "stop") {
      command = CommandMode::Stop;
    } else {
      throw UsageError("unknown command: " + arg);
    }
  }
  if (command) {
    if (serviceOptions) throw UsageError("'" + std::string(*command == CommandMode::Status ? "status" : "stop") +
                                         "' takes no options");
    cl.mode = *command;
  }
  return cl;
}

std::string usageText() {
  constexpr size_t kHelpColumn = 19;
  std::string synopsis = "Usage: trovex";
  std::string options;
  for (const OptionSpec& o : kOptions) {
    if (o.help.empty()) continue;
    std::string form = std::string(o.name) + (o.value.empty() ? "" : " " + std::string(o.value));
    std::string item = " [" + form + (o.repeatable ? "]..." : "]");
    // Lines of 80 columns at most, continued under the first option.
    size_t lineStart = synopsis.rfind('\n') + 1;
    if (synopsis.size() - lineStart + item.size() > 80) synopsis += "\n             ";
    synopsis += item;
    std::string line = "  " + form;
    if (line.size() >= kHelpColumn) line += "\n" + std::string(kHelpColumn, ' ');  // too long: its help goes below
    else line.append(kHelpColumn - line.size(), ' ');
    for (char c : o.help) {
      line.push_back(c);
      if (c == '\n') line.append(kHelpColumn, ' ');
    }
    options += line + "\n";
  }
  return synopsis +
         "\n"
         "       trovex status | stop | --help | --version\n"
         "\n"
         "Keeps an index of the names of this user's files in memory and answers\n"
         "name searches from it over a private socket.\n"
         "\n"
         "  (no command)     start the service in the background; returns once it\n"
         "                   is listening (exit status 0) or has failed (1)\n" +
         options +
         "  status           show what the running service has indexed\n"
         "  stop             stop the running service and wait until it has ended\n"
         "  --help           show this help\n"
         "  --version        show the version\n"
         "\n"
         "Config file ($XDG_CONFIG_HOME/trovex/config), one setting a line, '#'\n"
         "starting a comment line:\n"
         "  root = /path              a directory to index (repeatable)\n"
         "  exclude = /path           a directory not entered (repeatable)\n"
         "  exclude_name = NAME       directories of that name not entered\n"
         "  exclude_fs = TYPE         file-system type not entered below a root;\n"
         "                            the lines replace the default list of pseudo\n"
         "                            and network types (an empty value: none)\n"
         "  follow_bind_mounts = no   leave bind mounts unentered (default: yes)\n"
         "Without any root, '/' is indexed, leaving out temporary, removable-media\n"
         "and system pseudo directories. 'trovex status' shows what is in force.\n"
         "Exit status: 0 success (also: already running in the background),\n"
         "1 failure, 2 bad usage, 3 already running (with --foreground).\n";
}

}  // namespace trovex

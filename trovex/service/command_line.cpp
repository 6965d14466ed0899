/*
 * Turns the argument list into a CommandLine, or throws UsageError at the first thing it cannot
 * accept. parseCommandLine() walks the arguments once, offering each to optionValue() under one
 * option name after another; numeric values then go through parseNumber(). Options and commands
 * may come in any order, so whether they fit together is decided only after the loop. Paths are
 * stored as given, without a look at the disk.
 */
#include "trovex/service/command_line.h"

#include <charconv>

namespace trovex {

namespace {

// "--name=value" or "--name value"; advances i past what it used.
std::optional<std::string> optionValue(const std::vector<std::string>& args, size_t& i, std::string_view name) {
  // i moves only when a value is returned, which ends the caller's else-if chain, so the later
  // tests there still see the same argument.
  std::string_view arg = args[i];
  if (arg == name) {
    if (i + 1 >= args.size()) throw UsageError(std::string(name) + " needs a value");
    // The next argument is taken whatever it looks like: "--root --help" makes "--help" the root.
    return args[++i];
  }
  // The longer-than-name test keeps the index in bounds, and requiring '=' stops "--rootfoo" from
  // matching "--root". "--root=" yields an empty string rather than nullopt, so callers check for
  // emptiness themselves.
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
    return std::string(arg.substr(name.size() + 1));
  return std::nullopt;
}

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

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  // Every option branch below must set this, or the option would be silently accepted next to
  // "status" or "stop".
  bool serviceOptions = false;  // any option that only makes sense when running the service
  std::optional<CommandMode> command;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns at once, so what follows is not checked, while a mistake before it has already
    // thrown: "--help --bogus" shows the help, "--bogus --help" is an error.
    if (arg == "--help" || arg == "-h") {
      cl.mode = CommandMode::Help;
      return cl;
    }
    if (arg == "--version") {
      cl.mode = CommandMode::Version;
      return cl;
    }
    if (arg == "--foreground") {
      cl.foreground = true;
      serviceOptions = true;
    } else if (auto v = optionValue(args, i, "--root")) {
      if (v->empty()) throw UsageError("--root needs a directory");
      // Roots and excludes accumulate over repeated options; for the single-valued options the
      // last one wins.
      cl.roots.push_back(*v);
      serviceOptions = true;
    } else if (auto v2 = optionValue(args, i, "--exclude")) {
      if (v2->empty()) throw UsageError("--exclude needs a path");
      cl.excludes.push_back(*v2);
      serviceOptions = true;
    } else if (auto v3 = optionValue(args, i, "--config")) {
      if (v3->empty()) throw UsageError("--config needs a file");
      cl.configFile = *v3;
      serviceOptions = true;
    } else if (auto v4 = optionValue(args, i, "--test-protocol-version")) {
      // The max of 0xFFFF is what makes the narrowing cast lossless.
      cl.testProtocolVersion = static_cast<uint16_t>(parseNumber(*v4, "--test-protocol-version", 0xFFFF));
      serviceOptions = true;
    } else if (auto v5 = optionValue(args, i, "--test-reply-delay-ms")) {
      // The upper bound is one hour in milliseconds, as for the other delay and pause options.
      cl.testReplyDelayMs = parseNumber(*v5, "--test-reply-delay-ms", 3600 * 1000);
      serviceOptions = true;
    } else if (auto v12 = optionValue(args, i, "--test-search-delay-ms")) {
      cl.testSearchDelayMs = parseNumber(*v12, "--test-search-delay-ms", 3600 * 1000);
      serviceOptions = true;
    } else if (auto v6 = optionValue(args, i, "--test-scan-delay-ms")) {
      cl.testScanDelayMs = parseNumber(*v6, "--test-scan-delay-ms", 3600 * 1000);
      serviceOptions = true;
    } else if (auto v14 = optionValue(args, i, "--test-rescan-delay-ms")) {
      cl.testRescanDelayMs = parseNumber(*v14, "--test-rescan-delay-ms", 3600 * 1000);
      serviceOptions = true;
    } else if (auto v15 = optionValue(args, i, "--test-fail-rescans")) {
      cl.testFailRescans = parseNumber(*v15, "--test-fail-rescans", 1000);
      serviceOptions = true;
    } else if (auto v7 = optionValue(args, i, "--test-watcher")) {
      // Checked here so that later code meets only these three names or the empty default.
      if (*v7 != "inotify" && *v7 != "fanotify" && *v7 != "none")
        throw UsageError("--test-watcher: inotify, fanotify or none, not " + *v7);
      cl.testWatcher = *v7;
      serviceOptions = true;
    } else if (auto v8 = optionValue(args, i, "--test-drop-events")) {
      cl.testDropEvents = parseNumber(*v8, "--test-drop-events", 1000000);
      serviceOptions = true;
    } else if (auto v9 = optionValue(args, i, "--test-max-watches")) {
      cl.testMaxWatches = parseNumber(*v9, "--test-max-watches", 100000000);
      serviceOptions = true;
    } else if (auto v10 = optionValue(args, i, "--test-save-pause-ms")) {
      cl.testSavePauseMs = parseNumber(*v10, "--test-save-pause-ms", 3600 * 1000);
      serviceOptions = true;
    } else if (auto v11 = optionValue(args, i, "--test-save-quiet-ms")) {
      cl.testSaveQuietMs = parseNumber(*v11, "--test-save-quiet-ms", 3600 * 1000);
      serviceOptions = true;
    } else if (auto v13 = optionValue(args, i, "--test-load-list")) {
      // The emptiness test must come first, since the second one reads the first byte.
      if (v13->empty() || (*v13)[0] != '/') throw UsageError("--test-load-list needs an absolute file name");
      cl.testLoadList = *v13;
      serviceOptions = true;
    } else if (!arg.empty() && arg[0] == '-') {
      // Has to stay below all known options, which also begin with '-', and above the commands, so
      // a misspelt option is not reported as an unknown command.
      throw UsageError("unknown option: " + arg);
    } else if (command) {
      // At most one command: "status stop" fails at "stop", and so does a repeated "status".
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
    // Tested after the loop so that "--root /a status" and "status --root /a" are refused alike.
    if (serviceOptions) throw UsageError("'" + std::string(*command == CommandMode::Status ? "status" : "stop") +
                                         "' takes no options");
    cl.mode = *command;
  }
  // Without a command, mode keeps its default, Run.
  return cl;
}

// Leaves out the --test- options, although the parser accepts them. A change to the other options
// or commands above needs the same change here.
std::string usageText() {
  return "Usage: trovex [--foreground] [--root DIR]... [--exclude PATH]... [--config FILE]\n"
         "       trovex status | stop | --help | --version\n"
         "\n"
         "Keeps an index of the names of this user's files in memory and answers\n"
         "name searches from it over a private socket.\n"
         "\n"
         "  (no command)     start the service in the background; returns once it\n"
         "                   is listening (exit status 0) or has failed (1)\n"
         "  --foreground     stay attached and log to standard error\n"
         "  --root DIR       index DIR (repeatable); replaces the roots of the\n"
         "                   config file\n"
         "  --exclude PATH   do not enter PATH (repeatable); adds to the config file\n"
         "  --config FILE    read FILE instead of $XDG_CONFIG_HOME/trovex/config\n"
         "  status           show what the running service has indexed\n"
         "  stop             stop the running service and wait until it has ended\n"
         "  --help           show this help\n"
         "  --version        show the version\n"
         "\n"
         "Config file: lines 'root = /path' and 'exclude = /path'; a line that\n"
         "starts with '#' is a comment. Without any root, '/' is indexed, leaving\n"
         "out temporary, removable-media and system pseudo directories.\n"
         "Exit status: 0 success (also: already running), 1 failure, 2 bad usage.\n";
}

}  // namespace trovex

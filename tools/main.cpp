// SPDX-License-Identifier: MIT
// vesk: check a network with libveskBSD - echo, send, listen, ping, demo,
// stream, sink, pmtu.
#include "commands.h"

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#ifndef VESK_VERSION
// A build may define this as a string literal; otherwise --version prints "vesk unknown (tool)".
#define VESK_VERSION "unknown"
#endif

namespace {

using namespace vesk::cli;

constexpr const char *kUsage =
    "usage: vesk COMMAND [OPTIONS]\n"
    "\n"
    "Commands (vesk COMMAND --help for each):\n"
    "  echo    [PORT | --port P]               echo server\n"
    "  send    ADDRESS:PORT [TEXT]             send text or standard input\n"
    "  listen  PORT [--group G [--iface A]]    print what arrives\n"
    "  ping    ADDRESS:PORT [-c N] [-i MS] [-s SIZE] [-W MS]\n"
    "                                          round trips to an echo server\n"
    "  demo                                    echo server and ping on "
    "loopback\n"
    "  stream  ADDRESS:PORT [--rate PPS|max | --bitrate RATE]\n"
    "          [--size BYTES] [--duration S | --count N]\n"
    "                                          paced, numbered datagrams\n"
    "  sink    PORT [--group G] [--once] [--json]\n"
    "                                          loss, reordering, jitter of\n"
    "                                          what vesk stream sends, run\n"
    "                                          after run\n"
    "  pmtu    ADDRESS:PORT [-W MS] [--tries N] [--max SIZE]\n"
    "                                          path MTU to an echo server\n"
    "\n"
    "  --help, -h     this text (after a command: the command's)\n"
    "  --verbose      after a command: also say what the tool did to make\n"
    "                 room for its endpoints\n"
    "  --version      the tool's and library's version\n"
    "\n"
    "Durations take a unit (500ms, 2s, 1m); a bare number is the unit the\n"
    "command's help names. Exit status: 0 success, 1 network failure, 2 bad\n"
    "usage.\n";

// `name` must equal the whole first argument. `run` gets only the arguments after it, and its
// return value becomes the exit status of the process.
struct Command {
  std::string_view name;
  int (*run)(const Args &);
};

// The only table that dispatch consults. The command lists in kUsage and in the "missing command"
// message are written by hand, so a new entry here has to be added to both of them too.
constexpr Command kCommands[] = {
    {"echo", runEcho}, {"send", runSend}, {"listen", runListen},
    {"ping", runPing}, {"demo", runDemo}, {"stream", runStream},
    {"sink", runSink}, {"pmtu", runPmtu},
};

// The pointer leads into the static table, so it stays valid for the whole run. Names match in
// full: "pin" does not find "ping" and gives nullptr.
const Command *findCommand(std::string_view name) {
  for (const auto &c : kCommands)
    if (c.name == name)
      return &c;
  return nullptr;
}

// --verbose anywhere among a command's options (before a "--").
bool verboseAsked(int argc, char **argv) {
  // Starts at 2 because argv[0] is the program and argv[1] the command's name.
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--")
      return false;
    if (arg == "--verbose")
      return true;
  }
  return false;
}

// Descriptors the parent left open could fill the library's range before
// the command opens its endpoints.
void makeRoomForEndpoints(bool verbose) {
  // The move happens with or without --verbose; the flag only decides whether it is reported.
  auto moved = moveInheritedDescriptors();
  if (!verbose || moved.empty())
    return;
  std::string list;
  // With 3 and 4 inherited and 20 and 21 free, the list reads "3->20, 4->21".
  for (const auto &m : moved)
    list += (list.empty() ? "" : ", ") + std::to_string(m.from) + "->" +
            std::to_string(m.to);
  std::fprintf(stderr,
               "vesk: moved %zu inherited %s out of the library's range "
               "0..%d: %s\n",
               moved.size(), moved.size() == 1 ? "descriptor" : "descriptors",
               VESK_MAX_SD - 1, list.c_str());
}

// Standard output is flushed first, so that what a command already printed comes before the error
// when both streams go to the same place. `who` is a view that need not end in a null byte, hence
// the explicit length. The status is handed back unchanged so that callers can write `return
// fail(...)`.
int fail(std::string_view who, const char *message, int status) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(who.size()), who.data(),
               message);
  return status;
}

// Help and version are answered before the table is searched and before any descriptor is moved.
// From there on a command's outcome is either its own return value or an exception turned into a
// message and a status.
int dispatch(int argc, char **argv) {
  if (argc < 2)
    return fail("vesk",
                "missing command (echo, send, listen, ping, demo, stream, "
                "sink, pmtu; "
                "see vesk --help)",
                kExitUsage);
  std::string_view first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (first == "--version") {
    // The library is a shared object: the one loaded may be newer or older
    // than the one the tool was built with.
    std::printf("vesk %s (tool)\nlibveskBSD %s (loaded library)\n",
                VESK_VERSION, vesk::library_version());
    return kExitOk;
  }
  const Command *command = findCommand(first);
  if (command == nullptr) {
    // A leading dash only changes the wording: "--foo" is reported as an unknown option, "foo" as
    // an unknown command.
    std::string msg =
        (first.starts_with("-") ? "unknown option '" : "unknown command '") +
        std::string(first) + "' (see vesk --help)";
    return fail("vesk", msg.c_str(), kExitUsage);
  }
  std::string who = "vesk " + std::string(command->name);
  // Has to precede run(), since the commands open their endpoints there.
  makeRoomForEndpoints(verboseAsked(argc, argv));
  try {
    // argc is at least 2 here, so the range is valid; for a command without arguments it is empty.
    return command->run(Args(argv + 2, argv + argc));
  } catch (const UsageError &e) {
    // The specific handlers stand before std::exception because the first match wins; behind it,
    // bad usage could end with the status of a network failure.
    return fail(who, e.what(), kExitUsage);
  } catch (const NetworkError &e) {
    return fail(who, e.what(), kExitNetwork);
  } catch (const std::bad_alloc &) {
    return fail(who, "out of memory", kExitNetwork);
  } catch (const std::exception &e) {
    return fail(who, e.what(), kExitNetwork);
  }
}

} // namespace

// setvbuf must come before the first output on the stream, so it runs ahead of dispatch.
int main(int argc, char **argv) {
  // Line by line even into a pipe or file, so that a script reading the
  // output (the bound port, each reply) sees it at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return dispatch(argc, argv);
}

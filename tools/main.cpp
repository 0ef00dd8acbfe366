// SPDX-License-Identifier: MIT
// vesk: check a network with libveskBSD - echo, send, listen, ping, demo,
// stream, sink, pmtu.
#include "commands.h"

#include <cstdio>
#include <exception>
#include <new>
#include <string_view>

#ifndef VESK_VERSION
#define VESK_VERSION "unknown"
#endif

namespace {

using namespace vesk::cli;

constexpr const char *kUsage =
    "usage: vesk COMMAND [OPTIONS]\n"
    "\n"
    "Commands (vesk COMMAND --help for each):\n"
    "  echo    [--port P]                      echo server\n"
    "  send    ADDRESS:PORT [TEXT]             send text or standard input\n"
    "  listen  PORT [--group G [--iface A]]    print what arrives\n"
    "  ping    ADDRESS:PORT [-c N] [-i MS] [-s SIZE] [-W MS]\n"
    "                                          round trips to an echo server\n"
    "  demo                                    echo server and ping on "
    "loopback\n"
    "  stream  ADDRESS:PORT [--rate PPS | --bitrate RATE] [--size BYTES]\n"
    "          [--duration S | --count N]      paced, numbered datagrams\n"
    "  sink    PORT [--group G] [--json]       loss, reordering, jitter of\n"
    "                                          what vesk stream sends\n"
    "  pmtu    ADDRESS:PORT [-W MS] [--tries N] [--max SIZE]\n"
    "                                          path MTU to an echo server\n"
    "\n"
    "  --help, -h     this text\n"
    "  --version      the tool's and library's version\n"
    "\n"
    "Exit status: 0 success, 1 network failure, 2 bad usage.\n";

struct Command {
  std::string_view name;
  int (*run)(const Args &);
};

constexpr Command kCommands[] = {
    {"echo", runEcho}, {"send", runSend}, {"listen", runListen},
    {"ping", runPing}, {"demo", runDemo}, {"stream", runStream},
    {"sink", runSink}, {"pmtu", runPmtu},
};

const Command *findCommand(std::string_view name) {
  for (const auto &c : kCommands)
    if (c.name == name)
      return &c;
  return nullptr;
}

int fail(std::string_view who, const char *message, int status) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(who.size()), who.data(),
               message);
  return status;
}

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
    std::string msg =
        (first.starts_with("-") ? "unknown option '" : "unknown command '") +
        std::string(first) + "' (see vesk --help)";
    return fail("vesk", msg.c_str(), kExitUsage);
  }
  std::string who = "vesk " + std::string(command->name);
  try {
    return command->run(Args(argv + 2, argv + argc));
  } catch (const UsageError &e) {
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

int main(int argc, char **argv) {
  // Line by line even into a pipe or file, so that a script reading the
  // output (the bound port, each reply) sees it at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return dispatch(argc, argv);
}

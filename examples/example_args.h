/* SPDX-License-Identifier: MIT */
/* Command-line helpers shared by the examples: each argument is checked and
 * a bad one ends the program with a message naming it (exit status 2).
 *
 * The examples take their arguments in the forms of the vesk tool: a
 * destination (a server, a broadcast address, a group) as ADDRESS:PORT in
 * one argument (127.0.0.1:7000, 239.1.2.3:5000; arg_destination), a local
 * port to serve on as a PORT of its own (arg_port), an interface as a bare
 * address (arg_ipv4). New examples keep to these forms. */
#ifndef VESK_EXAMPLE_ARGS_H
#define VESK_EXAMPLE_ARGS_H

#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static inline void usage_exit(const char *usage, const char *problem,
                              const char *arg) {
  if (problem != NULL)
    fprintf(stderr, "%s '%s'\n", problem, arg);
  fprintf(stderr, "usage: %s\n", usage);
  exit(2);
}

/* Dotted IPv4 address, returned in network byte order. */
static inline uint32_t arg_ipv4(const char *usage, const char *arg) {
  struct in_addr a;
  if (inet_pton(AF_INET, arg, &a) != 1)
    usage_exit(usage, "not an IPv4 address:", arg);
  return a.s_addr;
}

/* A decimal number in [min, max]. */
static inline long arg_number(const char *usage, const char *arg, long min,
                              long max) {
  char *end = NULL;
  long v;
  errno = 0;
  v = strtol(arg, &end, 10);
  if (errno != 0 || end == arg || *end != '\0' || v < min || v > max)
    usage_exit(usage, "number out of range or malformed:", arg);
  return v;
}

static inline int arg_port(const char *usage, const char *arg) {
  return (int)arg_number(usage, arg, 0, 65535);
}

/* ADDRESS:PORT: a dotted IPv4 address (network byte order, returned) and a
 * port 1..65535 (into *port). */
static inline uint32_t arg_destination(const char *usage, const char *arg,
                                       int *port) {
  char address[INET_ADDRSTRLEN];
  const char *colon = strrchr(arg, ':');
  size_t length = colon != NULL ? (size_t)(colon - arg) : 0;
  if (colon == NULL || length == 0 || length >= sizeof address)
    usage_exit(usage, "not ADDRESS:PORT (such as 127.0.0.1:7000):", arg);
  memcpy(address, arg, length);
  address[length] = '\0';
  *port = (int)arg_number(usage, colon + 1, 1, 65535);
  return arg_ipv4(usage, address);
}

/* Library results are negated errno values (or -1). */
static inline const char *vesk_error(int rc) {
  return rc < -1 ? strerror(-rc) : "unknown error";
}

static inline const char *ipv4_text(uint32_t addr, char *buf, size_t size) {
  struct in_addr a;
  a.s_addr = addr;
  return inet_ntop(AF_INET, &a, buf, (socklen_t)size);
}

#endif

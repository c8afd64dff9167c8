#pragma once
// Qt Test glue for tests on the namespace harness (the harness itself has no Qt).
#include "netns/netns.h"

#include <QTest>
#include <exception>
#include <string>

// Skips the test when the harness cannot run here (not root, no tun, a tool missing).
#define SKIP_UNLESS_AVAILABLE(...)                                                                                     \
  do {                                                                                                                 \
    std::string why = tessel::netns::unavailableReason({__VA_ARGS__});                                                 \
    if (!why.empty()) QSKIP(why.c_str());                                                                              \
  } while (0)

// Runs a test body, turning an exception of the harness into a failure.
#define GUARDED(body)                                                                                                  \
  do {                                                                                                                 \
    try {                                                                                                              \
      body;                                                                                                            \
    } catch (const std::exception &e) {                                                                                \
      QFAIL(e.what());                                                                                                 \
    }                                                                                                                  \
  } while (0)

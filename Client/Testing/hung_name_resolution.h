// Name resolution that hangs for real, for the tests of what a dead DNS server must not hold up
// (a stop, a connect time-out, the launcher's exit).
//
// The test body runs in a child process (a gtest death test), which moves into network and mount
// namespaces of its own: loopback is brought up there, a UDP socket on 127.0.0.1:53 receives the
// queries and never answers, and a resolv.conf naming it is bind-mounted over /etc/resolv.conf.
// getaddrinfo then waits for the resolver's whole time-out (kHungLookupSeconds) for any name that
// /etc/hosts does not know. The machine's own configuration is never touched: the mount exists only
// in the child's namespace (with private propagation), and the child's network has nothing beyond
// its own loopback.
//
// Needs root (CAP_SYS_ADMIN); CanHangNameResolution says whether this machine allows it, so that
// a test can skip where it does not.
//
//   TEST(X, Y) {
//       if (!Testing::CanHangNameResolution()) GTEST_SKIP() << "...";
//       GTEST_FLAG_SET(death_test_style, "threadsafe");
//       EXPECT_EXIT(Testing::ExitAfterWithHungNameResolution([] { ...; return failures; }),
//                   testing::ExitedWithCode(0), "");
//   }
#pragma once

#include <functional>
#include <string>

namespace Tav::Testing {

// How long one lookup of an unknown name waits in the child (the resolver's time-out, one try).
inline constexpr int kHungLookupSeconds = 15;

// True when a child process may make the namespaces (checked once, in a short-lived child).
[[nodiscard]] bool CanHangNameResolution();

// For the statement of EXPECT_EXIT: hangs this process's name resolution, runs `body`, and ends
// the process at once (no exit handlers: lookups left behind on purpose are still running) with
// code 0 when `body` returned an empty text, or prints the text to standard error and ends with
// code 1. A failure to set up the namespaces is printed and ends with code 2.
[[noreturn]] void ExitAfterWithHungNameResolution(const std::function<std::string()>& body);

}  // namespace Tav::Testing

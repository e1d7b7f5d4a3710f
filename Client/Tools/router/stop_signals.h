// How the test router learns that it is to end: SIGINT or SIGTERM on Linux; Ctrl+C, Ctrl+Break or
// the console closing on Windows. The handler only sets `stop`, which the serving loop checks
// between its short waits.
#pragma once

#include <atomic>

// Sets `stop` (which must live until the process ends) when the process is asked to end.
void StopOnSignals(std::atomic<bool>& stop);

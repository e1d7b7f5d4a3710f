#include <signal.h>

#include "stop_signals.h"

namespace {

std::atomic<bool>* g_stop = nullptr;

void OnSignal(int) { g_stop->store(true); }

}  // namespace

void StopOnSignals(std::atomic<bool>& stop) {
    g_stop = &stop;
    // No SA_RESTART: the signal cuts the wait short, and the loop sees the flag at once.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

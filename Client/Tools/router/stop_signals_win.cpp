// Windows: a console control handler; it runs on a thread of its own, so it only sets the flag.
#include <windows.h>

#include "stop_signals.h"

namespace {

std::atomic<bool>* g_stop = nullptr;

BOOL WINAPI OnControl(DWORD) {
    g_stop->store(true);
    return TRUE;
}

}  // namespace

void StopOnSignals(std::atomic<bool>& stop) {
    g_stop = &stop;
    ::SetConsoleCtrlHandler(OnControl, TRUE);
}

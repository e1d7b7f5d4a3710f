/*
 * Spells each Phase as its text in the view message. The switch names every enumerator, and any
 * value outside them falls back to "idle".
 */
#include "core/launcher_view.h"

namespace Tav::Launcher {

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::idle: return "idle";
        case Phase::checkingSelfUpdate: return "checkingSelfUpdate";
        case Phase::restartingForSelfUpdate: return "restartingForSelfUpdate";
        case Phase::checkingRouter: return "checkingRouter";
        case Phase::routerUnreachable: return "routerUnreachable";
        case Phase::patching: return "patching";
        case Phase::patchFailed: return "patchFailed";
        case Phase::ready: return "ready";
        case Phase::confirmingLaunch: return "confirmingLaunch";
        case Phase::launching: return "launching";
        case Phase::gameRunning: return "gameRunning";
    }
    // Reached only by a Phase value that matches no listed enumerator.
    return "idle";
}

}  // namespace Tav::Launcher

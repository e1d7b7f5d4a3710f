// The launcher's error box on Windows: a message box with no owner window, the caption
// "Halvoria" and the error icon, for the usage and for errors that end the launcher.
//
// A box the system cannot show (no desktop to show it on, as under Wine without a display, where
// MessageBoxW fails at once instead of waiting) still says its text: it goes to standard error
// when the process has one, as the Linux launcher does without a display.
//
// In play mode (`quiet`) no box is shown at all: an unattended run never waits for a click; the
// text goes to standard error only.
//
// Threads: the UI thread; it waits until the player has closed the box.
#pragma once

#include <string_view>

namespace Tav::Launcher {

void ShowError(std::string_view message, bool quiet = false);

}  // namespace Tav::Launcher

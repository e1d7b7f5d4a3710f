// tav-publish --launcher EXE LOCATION: publishes a signed Linux or Windows launcher into a releases
// location (the self-update subsystem's PublishLauncherRelease). Prints the outcome; returns the
// exit code.
#pragma once

#include <string>

int PublishLauncher(const std::string& executable, const std::string& location);

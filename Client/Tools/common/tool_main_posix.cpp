/*
 * Linux entry: hands argv minus the program name to ToolMain, unchanged.
 */
#include <unistd.h>

#include "tool_main.h"

bool StandardErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

int main(int argc, char** argv) {
    return ToolMain(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)));
}

/*
 * Process entry point: passes argc and argv to agent_main and returns its exit code.
 */
#include "main/agent_main.h"

int main(int argc, char** argv) { return korvat::agent_main(argc, argv); }

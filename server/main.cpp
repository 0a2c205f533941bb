/*
 * Entry point: passes the arguments to runCommandLine and returns its exit status.
 */
#include "cli.h"

int main(int argc, char** argv) { return vesk::runCommandLine(argc, argv); }

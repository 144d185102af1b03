/*
 * Passes the process arguments unchanged to Execute, which does the work.
 */
#include "cli/cmd/root/root.h"

int main(int argc, char** argv) { korvel::cli::cmd::Execute(argc, argv); }

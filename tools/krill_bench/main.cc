/*
 * Runs krill_bench through RunMain, printing to standard output and error.
 */
#include <iostream>

#include "tools/krill_bench/command_line.h"

int main(int argc, char** argv) { return krill::RunMain(argc, argv, std::cout, std::cerr); }

/*
 * Passes the command line to program_main, whose result becomes the exit status.
 */
#include "entry.hpp"

int main(int argc, char** argv) {
    return lorvane::main::program_main(argc, argv);
}

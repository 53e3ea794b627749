/*
 * Hands the command line to quillomar::run and returns its result as the exit status.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return quillomar::run(argc, argv); }

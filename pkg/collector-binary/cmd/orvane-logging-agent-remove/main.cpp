/*
 * Passes the command line unchanged to removal::Main, whose result becomes the exit status.
 */
#include "removal.hpp"

int main(int argc, char** argv) { return orvane::removal::Main(argc, argv); }

/*
 * Hands the process arguments unchanged to the entry's Main and exits with the status it returns.
 */
#include "entry.hpp"

int main(int argc, char** argv) { return orvane::entry::Main(argc, argv); }

#pragma once
// The program's entry logic, kept apart from main() so that tests can drive it.
namespace orvane::entry {
int Main(int argc, char** argv);
}

#include "agent/cli/entry.hpp"

int main(int argc, char** argv) { return kelvo_agent::process_entry(argc, argv); }

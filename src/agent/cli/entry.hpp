#pragma once

namespace kelvo_agent {

// The process entry: builds the runtime, runs the dispatcher on it, shuts the runtime down within
// 2 seconds and turns the outcome into the exit status (0, 1 or 75), writing at most one
// "Error: " line on standard error.
int process_entry(int argc, char** argv);

}  // namespace kelvo_agent

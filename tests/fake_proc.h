// Program runs for in-process tests of the logic: a link-time stand-in for
// the host layer's program services (host::spawn, Ctrl-C, the end of the
// program).  A test links fake_proc.cpp instead of kvhost_programs,
// installs fake programs under the names the logic runs them by, and reads
// back every argument vector it was given.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kvfake {

// One run's argument vector, argv[0] (the name as the logic gave it) first.
using call = std::vector<std::string>;

// A fake program: acts on the drive and returns the run's status as
// host::spawn gives it (exit code in the low byte).
using program = std::function<int(const call&)>;

// Puts a program under a name, exactly as the logic will give it; a name
// with no program is not found (host::spawn's -1).
void install(const std::string& name, program p);
// Forgets every program and every call.
void reset();
// Every run asked for, in order, found or not.
const std::vector<call>& calls();

}  // namespace kvfake

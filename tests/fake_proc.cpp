// The host layer's program services as recording fakes (fake_proc.h): all
// that src/host/process.cpp (kvhost_programs) defines, which a test linking
// this file leaves out.
#include "fake_proc.h"

#include <cstdlib>
#include <map>

#include "host/host.h"

namespace kvfake {
namespace {

std::map<std::string, program>& programs() {
    static std::map<std::string, program> p;
    return p;
}

std::vector<call>& recorded() {
    static std::vector<call> c;
    return c;
}

}  // namespace

void install(const std::string& name, program p) { programs()[name] = std::move(p); }

void reset() {
    programs().clear();
    recorded().clear();
}

const std::vector<call>& calls() { return recorded(); }

}  // namespace kvfake

namespace host {

int spawn(const char* name, const char* const argv[]) {
    kvfake::call args;
    for (const char* const* a = argv; *a != nullptr; ++a) args.emplace_back(*a);
    kvfake::recorded().push_back(args);
    const auto found = kvfake::programs().find(name);
    if (found == kvfake::programs().end()) return -1;
    log_flush();  // as the real one does before a child writes into the log
    return found->second(args);
}

// No Ctrl-C reaches an in-process test.
void catch_interrupts() {}
bool interrupted() { return false; }

void exit_program(int status) {
    log_flush();
    std::exit(status);
}

}  // namespace host

// What every simulated tool gets and gives back. Tools are functions of the state and their
// arguments so that tests can run them without a process, a lock or a file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "state.hpp"

namespace macossim {

using Args = std::vector<std::string>;

struct Context {
  uid_t uid = 0;
  // The kernel's index of an interface of that name, 0 when there is none.
  std::function<unsigned(const std::string&)> interfaceIndex;
};

struct ToolResult {
  std::string output;  // standard output and standard error, in the order the tool writes them
  int status = 0;
};

// The kernel's index, or a stand-in for names the state declares present (see extraInterfaces).
unsigned interfaceIndexIn(const State& s, const Context& ctx, const std::string& name);
// Drops what a tool added through an interface that has gone or was re-created since.
void pruneVanishedInterfaces(State& s, const Context& ctx);

ToolResult runRoute(State& s, const Context& ctx, const Args& args);
// What route prints, changing nothing, when the routing socket refuses the command: exit status
// 0 and the reason (by default "File exists" for an add, "not in table" otherwise) only in the
// output.
ToolResult refuseRoute(const Args& args, const std::string& reason);
ToolResult runNetstat(const State& s, const Args& args);
ToolResult runNetworksetup(State& s, const Context& ctx, const Args& args);
ToolResult runIfconfig(State& s, const Context& ctx, const Args& args);

// Pieces of the routing tools that the control command and tests reuse.
std::string netstatTable(const State& s, Family f);
const Route* lookupRoute(const State& s, const Address& dest, const std::string& ifscope);
int interfaceMTU(const State& s, const std::string& netif);

}  // namespace macossim

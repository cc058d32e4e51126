// Browser processes: profile folders, spawning, and ending them.
//
// Spawn forks on one process-wide launcher thread that lives until the
// program exits. The child asks for SIGKILL when its parent goes away
// (PR_SET_PDEATHSIG), and that signal follows the thread that forked, so a
// short-lived thread must never fork a browser. The child runs in a process
// group of its own, so the browser's helper processes can be ended with it.
// Between fork and exec the child only makes async-signal-safe calls, and
// every descriptor except its three standard ones is closed on exec.
//
// Internal to the DevTools client.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qp::cdp {

// The folder of ours under the system temporary folder ($TMPDIR or /tmp)
// that holds the browser profiles.
std::string ProfileRoot();

// Creates a new profile folder named by eight random hexadecimal digits
// inside ProfileRoot() and returns its path.
Result<std::string> MakeProfileDir();

// Removes a profile folder, retrying briefly while helper processes let go
// of it. Errors are ignored.
void RemoveProfileDir(const std::string& path);

struct SpawnedProcess {
  pid_t pid = -1;
  int stderr_fd = -1;  // read end of the child's standard error, close-on-exec
};

// Starts `executable` with `args` (argv[1..]) and the current environment;
// standard input and output go to /dev/null, standard error to a pipe. A
// bare executable name is looked up through PATH first. Fails with the exec
// error when the program cannot be started at all. `done` runs on the
// launcher thread once the child has exec'd (or failed to).
void Spawn(std::string executable, std::vector<std::string> args,
           std::function<void(Result<SpawnedProcess>)> done);

// Whether `pid` (our child) has exited, without reaping it: the pid stays
// ours until Reap, so signals to it and to its group cannot hit a stranger.
bool HasExited(pid_t pid);

// SIGKILL to the child's whole process group.
void KillGroup(pid_t pid);

// Waits for the child to end and reaps it. Blocks: call only once the child
// has exited or been killed.
void Reap(pid_t pid);

// The resident anonymous memory (RssAnon: heap, JavaScript heap, decoded
// images; not the shared libraries and fonts every renderer maps) of the
// largest renderer process below `pid`, in bytes; 0 when there is none.
// Reads /proc only: cheap enough to ask after every document.
int64_t LargestRendererMemory(pid_t pid);

}  // namespace qp::cdp

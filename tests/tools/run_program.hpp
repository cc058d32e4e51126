// Runs one of the built programs as a user would: own arguments and
// environment, standard output and error captured, exit status returned.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The parent's environment is read from here so the child starts with a copy of it.
extern char** environ;

namespace qp::testing {

struct ProgramRun {
  std::string out;
  std::string err;
  int status = -1;
};

// QP_BINARY_DIR must be defined by the build; every program is looked up in that one directory.
inline std::string ProgramPath(const std::string& name) { return std::string(QP_BINARY_DIR) + "/" + name; }

// `env` entries replace or add variables of this process's environment; an
// entry mapped to nullopt removes the variable.
// A non-empty `cwd` is the program's working directory.
inline ProgramRun RunProgram(const std::string& name, const std::vector<std::string>& args,
                             const std::map<std::string, std::optional<std::string>>& env = {},
                             const std::string& cwd = "") {
  // A map keyed by name means a repeated name keeps its last value, and the child gets its
  // variables in sorted order.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    // Entries without '=' are dropped.
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers point into `env_text`, which is not resized after this loop, so they stay valid
  // through posix_spawn.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string path = ProgramPath(name);
  std::vector<std::string> argv_text = {path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the child from inheriting the read ends. dup2 clears the flag on descriptors 1
  // and 2, so only the write ends survive there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Standard input comes from /dev/null, so a program that reads it sees end of file instead of
  // waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Both write ends are already closed in the parent, even when the spawn failed. That is also
  // what lets the reads below see end of file once the child exits.
  if (rc != 0) throw std::runtime_error("cannot start " + path);

  ProgramRun run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  // Both pipes are read in one poll loop, so a child that fills one pipe while the other is being
  // read cannot stall both sides.
  while (open_count > 0) {
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else {
        ::close(fds[i].fd);
        // A negative descriptor is ignored by poll, so a pipe at end of file or in error drops out
        // while the other is still read.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gets 128 plus the signal number, as a shell reports it.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace qp::testing

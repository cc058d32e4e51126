// The built `server` program started on a free loopback port in a folder of
// its own, with its standard error captured to a log file, and a small curl
// client to speak HTTP to it. Stop() (or the destructor) ends it with SIGTERM
// and waits for it, so no test leaves a server or its browsers running. The
// grace period before draining (SHUTDOWN_DELAY) is 0 unless a test sets it.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qp::testing {

struct HttpAnswer {
  long status = 0;  // 0 when the request failed below HTTP (refused, timed out)
  std::string headers;
  std::string body;
  double seconds = 0;  // the whole exchange, as curl measured it
  std::string Header(const std::string& name) const {
    std::smatch m;
    std::regex re("\r\n" + name + ": ([^\r]*)", std::regex::icase);
    return std::regex_search(headers, m, re) ? m[1].str() : "";
  }
};

inline uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline size_t AppendToString(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One HTTP exchange with curl; thread-safe (one easy handle per call).
inline HttpAnswer HttpCall(uint16_t port, const std::string& method, const std::string& path,
                           const std::string& body = "", long timeout_seconds = 60,
                           const std::vector<std::string>& headers = {}) {
  HttpAnswer a;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendToString);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, AppendToString);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_seconds);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_getinfo(c, CURLINFO_TOTAL_TIME, &a.seconds);
  curl_easy_cleanup(c);
  curl_slist_free_all(list);
  return a;
}

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `exe` (by default the build's server) in `dir` (created if
  // needed) with this process's environment plus `env` (SERVER_PORT and
  // NO_COLOR are set here), and waits up to 30 s for /health to answer 200.
  // False when it never did.
  bool Start(const std::filesystem::path& dir, const std::map<std::string, std::string>& env = {},
             std::string exe = std::string(QP_BINARY_DIR) + "/server") {
    dir_ = dir;
    std::filesystem::create_directories(dir_);
    // A caller that restarts a server in place names its port.
    auto fixed = env.find("SERVER_PORT");
    port_ = fixed != env.end() ? static_cast<uint16_t>(std::stoi(fixed->second)) : FreeLoopbackPort();
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      auto eq = s.find('=');
      if (eq != std::string::npos) vars[s.substr(0, eq)] = s.substr(eq + 1);
    }
    vars["SERVER_PORT"] = std::to_string(port_);
    vars["NO_COLOR"] = "1";
    // Tests that stop a server need no grace period for balancers, unless
    // they ask for one.
    vars["SHUTDOWN_DELAY"] = "0";
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string log_path = LogPath();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {exe.data(), nullptr};
    int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 300; ++i) {
      if (Call("GET", "/health", "", 5).status == 200) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Sends `signo` and leaves the process running.
  void Signal(int signo) const {
    if (pid_ > 0) ::kill(pid_, signo);
  }
  // Waits for the process to end; returns the wait status (-1 when nothing
  // was running).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // SIGTERM and wait; returns the wait status (-1 when nothing was running).
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  HttpAnswer Call(const std::string& method, const std::string& path, const std::string& body = "",
                  long timeout_seconds = 60, const std::vector<std::string>& headers = {}) const {
    return HttpCall(port_, method, path, body, timeout_seconds, headers);
  }
  HttpAnswer Get(const std::string& path) const { return Call("GET", path); }
  HttpAnswer Post(const std::string& path, const std::string& body) const { return Call("POST", path, body); }

  std::string Log() const {
    std::ifstream in(LogPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string LogPath() const { return (dir_ / "server.log").string(); }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qp::testing

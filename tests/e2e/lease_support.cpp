#include "lease_support.hpp"

#include <dirent.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace e2e {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of a "Name:\tvalue" line of /proc/PID/status.
std::string statusField(pid_t pid, const std::string& name) {
  std::istringstream in(readText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      const auto start = line.find_first_not_of(" \t", name.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

bool catchesTerm(pid_t pid) {
  const std::string caught = statusField(pid, "SigCgt");
  return !caught.empty() && (std::stoull(caught, nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
}

bool socketReady() {
  struct stat st {};
  return ::lstat(ControlSocket, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ClientUID;
}

}  // namespace

Json leasedNetwork() {
  const Json state = simState();
  std::vector<std::string> routes;
  for (const auto& r : state["routes"]) {
    // The tunnel's own point-to-point route comes and goes with its address, not with a lease.
    if (r.value("flags", "") == "UH" && r.value("gateway", "") == "198.18.0.2") continue;
    routes.push_back(r.dump());
  }
  std::sort(routes.begin(), routes.end());
  return Json{{"routes", routes}, {"services", state["services"]}};
}

std::string journalText() { return readText(JournalPath); }

bool journalExists() {
  struct stat st {};
  return ::lstat(JournalPath, &st) == 0;
}

std::vector<std::string> temporaryFiles() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(StateDirectory, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".quorvel-tun-", 0) == 0) out.push_back(name);
  }
  return out;
}

void addVariedServices() {
  simctl({"service", "add", "Ethernet Adaptor (en5)", "--dns", "10.0.0.53,10.0.1.53,fd00::53"});
  simctl({"service", "add", "iPhone USB", "--dns", "172.20.10.1"});
}

Daemon::Daemon() : process_({helperPath(), "serve", "--uid", std::to_string(ClientUID)}) {
  serving_ = eventually([this] { return !alive() || (socketReady() && catchesTerm(pid())); }) && alive();
}

bool Daemon::alive() const {
  // Alive and not yet a zombie: our child stays in /proc until we reap it.
  const std::string state = statusField(pid(), "State");
  return !state.empty() && state[0] != 'Z';
}

Outcome Daemon::kill() {
  ::kill(pid(), SIGKILL);
  return process_.wait(HangBound);
}

Outcome Daemon::stop() {
  ::kill(pid(), SIGTERM);
  return process_.wait(HangBound);
}

std::size_t Daemon::descriptorCount() const {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::vector<pid_t> Daemon::children() const {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    const pid_t candidate = static_cast<pid_t>(std::atoi(e->d_name));
    if (candidate <= 0) continue;
    const std::string parent = statusField(candidate, "PPid");
    if (!parent.empty() && std::stol(parent) == pid()) out.push_back(candidate);
  }
  ::closedir(proc);
  return out;
}

std::vector<Json> Daemon::toolRuns() const {
  std::vector<Json> out;
  for (auto& r : simLog())
    if (r.value("ppid", -1) == pid()) out.push_back(std::move(r));
  return out;
}

client::Result<client::Connection> connectAsClient() {
  // The kernel takes the peer's credentials at connect time: connect as the client, then be
  // root again for the rest of the test.
  if (::setegid(ClientUID) != 0 || ::seteuid(ClientUID) != 0) return client::Error::system("seteuid", errno);
  auto connection = client::Connection::open(ControlSocket);
  if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();
  if (connection.ok()) {
    if (auto err = connection->setReceiveTimeout(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(HangBound).count())))
      return *err;
  }
  return connection;
}

Lease Lease::open() {
  auto connection = connectAsClient();
  EXPECT_TRUE(connection.ok()) << connection.error().text;
  if (!connection.ok()) return Lease{client::Connection::adopt(client::OwnedFd()), {}};
  return Lease{std::move(connection.value()), {}};
}

client::Result<client::Response> Lease::prepare() {
  auto response = connection.request(client::Command::prepare);
  if (response.ok() && response->descriptor.valid()) tunnel = std::move(response->descriptor);
  return response;
}

void Lease::close() {
  tunnel.reset();
  connection.close();
}

bool daemonIdle() {
  auto connection = connectAsClient();
  if (!connection.ok()) return false;
  auto status = connection->request(client::Command::ping);
  return status.ok() && status->ok && !status->busy;
}

std::string Position::label() const {
  return phase + " #" + std::to_string(index) + " " + tool + " " + args;
}

std::vector<std::string> Position::match() const {
  return {"--tool", tool, "--exact", args, "--caller-of", "ifconfig", "--nth", std::to_string(nth)};
}

namespace {

bool changesTheSystem(const std::string& tool, const std::string& args) {
  if (tool == "route") return args.find(" add ") != std::string::npos || args.find(" delete ") != std::string::npos;
  if (tool == "networksetup") return args.rfind("-setdnsservers", 0) == 0;
  if (tool == "ifconfig") return args.find(' ') != std::string::npos;
  return false;
}

}  // namespace

std::vector<Json> sessionRuns(const std::vector<Json>& runs) {
  long session = 0;
  for (const auto& run : runs) {
    if (toolName(run) == "ifconfig") {
      session = run.value("callerThread", 0L);
      break;
    }
  }
  std::vector<Json> out;
  for (const auto& run : runs)
    if (session == 0 || run.value("callerThread", 0L) == session) out.push_back(run);
  return out;
}

std::vector<Position> toolRunsOfALease() {
  simctl({"log", "--clear"});
  const Json before = leasedNetwork();
  Daemon daemon;
  EXPECT_TRUE(daemon.serving());
  Lease lease = Lease::open();
  auto prepared = lease.prepare();
  EXPECT_TRUE(prepared.ok() && prepared->ok);
  const std::size_t prepareRuns = sessionRuns(daemon.toolRuns()).size();
  auto activated = lease.activate();
  EXPECT_TRUE(activated.ok() && activated->ok);
  const std::size_t activateRuns = sessionRuns(daemon.toolRuns()).size();
  auto stopped = lease.stop();
  EXPECT_TRUE(stopped.ok() && stopped->ok);
  const std::vector<Json> runs = sessionRuns(daemon.toolRuns());
  lease.close();
  EXPECT_EQ(daemon.stop().status, 0);
  EXPECT_EQ(leasedNetwork(), before);
  if (::testing::Test::HasFailure()) return {};

  std::vector<Position> out;
  std::map<std::pair<std::string, std::string>, int> seen;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Position p;
    p.index = i;
    p.phase = i < prepareRuns ? "prepare" : i < activateRuns ? "activate" : "stop";
    p.tool = toolName(runs[i]);
    p.args = argumentText(runs[i]);
    p.nth = ++seen[{p.tool, p.args}];
    p.changes = changesTheSystem(p.tool, p.args);
    out.push_back(p);
  }
  return out;
}

std::string argumentText(const Json& record) {
  std::string out;
  const auto& argv = record["argv"];
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (i > 1) out += ' ';
    out += argv[i].get<std::string>();
  }
  return out;
}

std::string toolName(const Json& record) { return record.value("tool", ""); }

char processState(pid_t pid) {
  const std::string state = statusField(pid, "State");
  return state.empty() ? 0 : state[0];
}

pid_t threadThatStarted(pid_t pid, pid_t child) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream children(readText((task.path() / "children").string()));
    for (pid_t c; children >> c;)
      if (c == child) return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return 0;
}

bool processGroupGone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool interfaceGone(const std::string& name) {
  return eventually([&] { return ::if_nametoindex(name.c_str()) == 0; });
}

}  // namespace e2e

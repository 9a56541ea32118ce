// A stand-in for logind on a test's own bus: it owns org.freedesktop.login1
// and answers Manager.Inhibit as its mode says. It talks to its test a line
// at a time, on stdin and stdout:
//   out "ready"           connected (and, unless absent, the name owned)
//   out "inhibit\tWHAT\tWHO\tWHY\tMODE"   an Inhibit call arrived; in mode
//                         "lock" its answer is a pipe's read end, the lock
//   in "state"            out "held", "released" (every copy of the read
//                         end closed) or "none" (no lock handed out)
//   in "await-release"    out "released" once every copy is closed
// It ends when stdin closes.
//
// Usage: stand_in_logind ADDRESS MODE, MODE one of
//   lock     answers with the lock
//   silent   reads the call and never answers
//   refuse   answers with an AccessDenied error
//   no-fd    answers with a string where the descriptor belongs
//   absent   connects without taking the name
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct State {
  std::string mode;
  int lockWriter = -1;  // the pipe's write end: POLLERR once no reader is left
  bool awaitingRelease = false;
};

bool Say(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Released(const State& state) {
  pollfd p{state.lockWriter, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

int OnMessage(sd_bus_message* message, void* userdata, sd_bus_error* error) {
  State& state = *static_cast<State*>(userdata);
  if (!sd_bus_message_is_method_call(message, "org.freedesktop.login1.Manager", "Inhibit")) {
    return 0;
  }
  const char* what = nullptr;
  const char* who = nullptr;
  const char* why = nullptr;
  const char* mode = nullptr;
  const int r = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode);
  if (r < 0) return r;
  Say(std::string("inhibit\t") + what + "\t" + who + "\t" + why + "\t" + mode);

  if (state.mode == "silent") return 1;
  if (state.mode == "refuse") {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "refused by the test");
  }
  if (state.mode == "no-fd") return sd_bus_reply_method_return(message, "s", "no descriptor");
  int ends[2];
  if (state.lockWriter >= 0 || ::pipe2(ends, O_CLOEXEC) != 0) {
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "one lock only");
  }
  state.lockWriter = ends[1];
  // The reply carries a copy of the read end; this one goes at once.
  const int sent = sd_bus_reply_method_return(message, "h", ends[0]);
  ::close(ends[0]);
  return sent;
}

// One command from the test; false ends the stand-in.
bool Obey(const std::string& command, State& state) {
  if (command == "state") {
    return Say(state.lockWriter < 0 ? "none" : Released(state) ? "released" : "held");
  }
  if (command == "await-release" && state.lockWriter >= 0) {
    state.awaitingRelease = true;
    return true;
  }
  return Say("unknown command: " + command);
}

int Fail(const char* step, int r) {
  std::fprintf(stderr, "stand_in_logind: %s: %s\n", step, std::strerror(-r));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: stand_in_logind ADDRESS lock|silent|refuse|no-fd|absent\n");
    return 2;
  }
  State state;
  state.mode = argv[2];

  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) return Fail("connecting", r);
  if (state.mode != "absent") {
    r = sd_bus_add_object(bus, nullptr, "/org/freedesktop/login1", OnMessage, &state);
    if (r < 0) return Fail("adding the object", r);
    r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
    if (r < 0) return Fail("taking the name", r);
  }
  if (!Say("ready")) return 1;

  std::string input;
  for (;;) {
    do {
      r = sd_bus_process(bus, nullptr);
    } while (r > 0);
    if (r < 0) return Fail("serving the bus", r);
    if (state.awaitingRelease && Released(state)) {
      state.awaitingRelease = false;
      if (!Say("released")) return 1;
    }

    std::vector<pollfd> watched{{STDIN_FILENO, POLLIN, 0},
                                {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
    if (state.awaitingRelease) watched.push_back({state.lockWriter, 0, 0});
    // The bus's own timeouts (none here but its internal ones) as a poll wait.
    std::uint64_t until = 0;
    int wait = -1;
    if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                  static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
      wait = until > nowUs ? static_cast<int>((until - nowUs + 999) / 1000) : 0;
    }
    if (::poll(watched.data(), watched.size(), wait) < 0 && errno != EINTR) {
      return Fail("poll", -errno);
    }
    if (watched[0].revents != 0) {
      char chunk[256];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
      if (n > 0) input.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
        const std::string command = input.substr(0, end);
        input.erase(0, end + 1);
        if (!Obey(command, state)) return 1;
      }
    }
  }
  if (state.lockWriter >= 0) ::close(state.lockWriter);
  sd_bus_flush_close_unref(bus);
  return 0;
}

#include "tools/registry_watch.hpp"

#include "stage/shm/SegmentFile.hpp"
#include "tools/json_text.hpp"
#include "tools/registry_rows.hpp"

#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using namespace stage::shm;

namespace regtool {

namespace {

volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) {
  interrupted = 1;
}

// SIGINT and SIGTERM end the watch between two polls; SIGPIPE is ignored, so that a closed output
// shows as a failed write instead of killing the tool. The previous handlers come back at the end.
class Interrupts {
public:
  Interrupts() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt);
    ::sigaction(SIGTERM, &sa, &oldTerm);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
  }
  ~Interrupts() {
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
  }
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

private:
  struct sigaction oldInt {
  }, oldTerm{}, oldPipe{};
};

// The rows as one frame: without the time, so that only a change of the rows prints again.
std::string frame(const std::string& name, bool exists, const std::vector<LiveSlot>& rows, bool json) {
  std::string out;
  if (json) {
    out = "{\"registry\": " + jsontext::string(name) + ", \"exists\": " + jsontext::boolean(exists) +
          ", \"rows\": [";
    for (size_t r = 0; r < rows.size(); ++r) out += (r ? ", " : "") + rowJson(rows[r]);
    return out + "]}";
  }
  if (!exists) return "No Kelvorra registry \"" + name + "\" (yet): waiting for an instance\n";
  out = std::to_string(rows.size()) + (rows.size() == 1 ? " row" : " rows") + " in \"" + name + "\"\n";
  for (const LiveSlot& r : rows) out += rowLine(r) + "\n";
  return out;
}

// The mapping still shows the object that the name holds, with a complete header.
bool stillNamed(const Client& client, const std::string& name) {
  if (!client.mapped()) return false;
  const Client::View v = client.view();
  return v && headerValid(*v.header()) &&
         segfile::sameObject(segfile::ofName(name),
                             segfile::ofHandle(client.shm.get_mapping_handle().handle));
}

} // namespace

int watch(Client& client, const std::string& name, bool json, double intervalSec) {
  interrupted = 0;
  const Interrupts interrupts;
  const auto interval = std::chrono::duration<double>(intervalSec);
  std::string last;
  while (!interrupted) {
    if (client.mapped() && !stillNamed(client, name)) client.unmap(); // removed or replaced: open anew
    bool exists = client.mapped();
    if (!exists) {
      std::string error;
      switch (openRegistry(client, name, error)) {
      case Opened::Yes:
        exists = true;
        break;
      case Opened::Absent:
        break;
      case Opened::Refused:
        std::fprintf(stderr, "%s: %s\n", kProg, error.c_str());
        return 1;
      }
    }
    const std::vector<LiveSlot> rows = exists ? readRows(client) : std::vector<LiveSlot>{};
    const std::string now = frame(name, exists, rows, json);
    if (now != last) {
      if (json) {
        std::printf("%s\n", now.c_str());
      } else {
        char stamp[16] = "";
        const std::time_t t = std::time(nullptr);
        if (const std::tm* tm = std::localtime(&t)) std::strftime(stamp, sizeof stamp, "%H:%M:%S", tm);
        std::printf("-- %s  %s", stamp, now.c_str());
      }
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 1; // nobody reads any more
      last = now;
    }
    // Slept in short steps, so that an interrupt ends the watch at once.
    const auto until = std::chrono::steady_clock::now() + interval;
    while (!interrupted && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(
          until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
  }
  return 0;
}

} // namespace regtool

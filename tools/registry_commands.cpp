/*
 * Turns a command line into one registry action. dispatch decides whether argv names a command,
 * parse and expectOperands check the options and operand counts, and run picks the handler. Each
 * handler reads the listed rows, refuses or skips what would change nothing, posts through the
 * client, and hands the rows it expects to change to awaitAnswers. awaitAnswers polls each row's
 * published status until a per-command predicate holds, the row is gone, or the timeout passes. A
 * cli::ExitNow thrown while parsing or running is caught in dispatch, and its status becomes rc.
 */
#include "tools/registry_commands.hpp"

#include "core/Kelvorra.hpp"
#include "stage/shm/RowRules.hpp"
#include "tools/cli.hpp"
#include "tools/registry_rows.hpp"
#include "tools/registry_watch.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace stage::shm;

namespace regtool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDone = 0;
constexpr int kFailed = cli::kExitFailed;
// parse keeps --timeout within 0.1 to 600 s and --interval within 0.05 to 3600 s; these defaults
// apply when the flag is absent.
constexpr double kDefaultTimeoutSec = 5;
constexpr double kDefaultIntervalSec = 0.5;
// An instance answers on its main thread, about every 20 ms: its status is looked at this often.
constexpr auto kAnswerPoll = std::chrono::milliseconds(10);
// A name writer that finds the name box taken waits this long before trying again (a writer holds
// it for microseconds; one that died is passed after 2 s).
constexpr auto kRenameRetry = std::chrono::milliseconds(50);

// Gives the number that goes with Cmd::SetMode, in the same order as modeWord. An unknown word
// gives -1, which expectOperands refuses before run casts the value to uint8_t.
int modeNumber(const std::string& m) {
  return m == "auto" ? 0 : m == "percussive" ? 1 : m == "sustained" ? 2 : -1;
}

// intervalGiven records an explicit --interval, so a command other than watch is refused even when
// the value given equals the default.
struct Args {
  std::optional<std::string> segment;
  std::vector<std::string> words; // the command and its operands
  bool json = false;
  double timeoutSec = kDefaultTimeoutSec;
  double intervalSec = kDefaultIntervalSec;
  bool intervalGiven = false;
};

// The words dispatch and parse accept as a command; kForms in expectOperands lists the same eleven
// with their operand counts.
constexpr const char* kCommands[] = {"capture-all", "cancel-all", "revert-all", "capture", "cancel", "revert",
                                     "lock",        "unlock",     "mode",       "rename",  "watch"};

bool isCommand(const std::string& word) {
  for (const char* c : kCommands)
    if (word == c) return true;
  return false;
}

// After one of these, dispatch skips the next argv word, since it is that option's value and not a
// command.
bool takesValue(const std::string& arg) {
  return arg == "--segment" || arg == "--timeout" || arg == "--interval";
}

// %g keeps short values short, e.g. 5 prints "5 s" and 0.05 prints "0.05 s".
std::string secondsText(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", s);
  return buf;
}

// A value that is not a number, or lies outside lo to hi inclusive, is a usage error naming the
// flag and both bounds, e.g. "--timeout takes seconds from 0.1 s to 600 s".
double seconds(const std::string& flag, const std::string& text, double lo, double hi) {
  double v = 0;
  if (!cli::parseNumber(text, v) || v < lo || v > hi)
    cli::usageError(kProg, flag + " takes seconds from " + secondsText(lo) + " to " + secondsText(hi) +
                               ", not \"" + text + "\"");
  return v;
}

void expectOperands(const Args& a);

// Walks argv once. Options are recognised only before "--", and every other argument goes to words
// in order, so options may come before or after the command. A lone "-" counts as a word. A
// repeated option overwrites the earlier value.
Args parse(int argc, char** argv) {
  Args a;
  bool operandsOnly = false; // after "--": a name may begin with '-'
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!operandsOnly && arg == "--") {
      operandsOnly = true;
    } else if (!operandsOnly && cli::matchesFlag(arg, "--segment")) {
      a.segment = cli::takeValue(kProg, argc, argv, i, "--segment", arg);
    } else if (!operandsOnly && cli::matchesFlag(arg, "--timeout")) {
      a.timeoutSec = seconds("--timeout", cli::takeValue(kProg, argc, argv, i, "--timeout", arg), 0.1, 600);
    } else if (!operandsOnly && cli::matchesFlag(arg, "--interval")) {
      a.intervalSec =
          seconds("--interval", cli::takeValue(kProg, argc, argv, i, "--interval", arg), 0.05, 3600);
      a.intervalGiven = true;
    } else if (!operandsOnly && arg == "--json") {
      a.json = true;
    } else if (!operandsOnly && arg.size() > 1 && arg[0] == '-') {
      cli::usageError(kProg, "unknown option \"" + arg + "\"");
    } else {
      a.words.push_back(arg);
    }
  }
  // The first word must be a command: "foo capture 3" is refused here, even though dispatch found
  // capture.
  if (a.words.empty() || !isCommand(a.words.front()))
    cli::usageError(kProg, "the first word after the options is a command");
  const std::string& command = a.words.front();
  expectOperands(a);
  // The --json message also names the listing, which is the no-command path that dispatch leaves
  // to its caller.
  if (a.json && command != "watch") cli::usageError(kProg, "--json goes with watch or the listing");
  if (a.intervalGiven && command != "watch") cli::usageError(kProg, "--interval goes with watch");
  return a;
}

// The command's operands, as its usage line has them.
void expectOperands(const Args& a) {
  static constexpr struct {
    const char* command;
    size_t operands;
    const char* form;
  } kForms[] = {{"capture-all", 0, "capture-all"},
                {"cancel-all", 0, "cancel-all"},
                {"revert-all", 0, "revert-all"},
                {"capture", 1, "capture ROW"},
                {"cancel", 1, "cancel ROW"},
                {"revert", 1, "revert ROW"},
                {"lock", 1, "lock ROW|all"},
                {"unlock", 1, "unlock ROW|all"},
                {"mode", 2, "mode ROW auto|percussive|sustained"},
                {"rename", 2, "rename ROW NAME"},
                {"watch", 0, "watch [--json] [--interval S]"}};
  for (const auto& f : kForms) {
    if (a.words.front() != f.command) continue;
    // words holds the command plus its operands, so "mode 3 auto" needs a size of 3.
    if (a.words.size() != f.operands + 1)
      cli::usageError(kProg, std::string("usage: ") + kProg + " [options] " + f.form);
    // Only mode has an operand's value checked here; ROW and NAME are checked against the live
    // rows later.
    if (a.words.front() == "mode" && modeNumber(a.words[2]) < 0)
      cli::usageError(kProg, "mode takes auto, percussive or sustained, not \"" + a.words[2] + "\"");
  }
}

// Writes to stderr with the program prefix and returns kFailed, so handlers can return fail(...)
// directly; awaitAnswers ignores the value.
int fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProg, message.c_str());
  return kFailed;
}

// One row the command waits on, from its lookup to its answer.
struct Pending {
  // Carries the slot and owner used on every re-read; on an answer, its status is replaced with
  // the answering one, so the printed line shows the result.
  LiveSlot row;
  // Only Waiting rows are polled. The other states are final, and each state other than Answered
  // picks the failure message printed.
  enum { Waiting, Answered, Gone, LockedMeanwhile } state = Waiting;
};

// Waits until every row satisfies answered (on its current status), is gone, was locked meanwhile
// (when the command does nothing on a locked track), or the time is up; then prints each answered
// row, and each other one with the reason. True when all answered.
bool awaitAnswers(const Client& client, std::vector<Pending>& rows, double timeoutSec,
                  const std::function<bool(const kelvorra::SlotStatus&)>& answered,
                  bool lockRefuses = false) {
  // The deadline is fixed once. Each pass reads every row still waiting, so a slow row does not
  // hold the others back. The loop also ends when no row is Waiting, which happens at once when
  // every row was marked Gone before the call.
  const auto until = Clock::now() + std::chrono::duration<double>(timeoutSec);
  for (;;) {
    bool waiting = false;
    for (Pending& p : rows) {
      if (p.state != Pending::Waiting) continue;
      kelvorra::SlotStatus st{};
      bool gone = false;
      // answered is tested first, so a row that already satisfies the predicate counts as answered
      // even if it is locked.
      if (readRow(client, p.row.slot, p.row.owner, st, gone) && answered(st)) {
        p.row.status = st;
        p.state = Pending::Answered;
      } else if (gone) {
        p.state = Pending::Gone;
      } else if (lockRefuses && rowLocked(st)) {
        p.state = Pending::LockedMeanwhile;
      } else {
        waiting = true;
      }
    }
    // At least one pass always runs before the deadline is checked.
    if (!waiting || Clock::now() >= until) break;
    std::this_thread::sleep_for(kAnswerPoll);
  }
  bool all = true;
  // Answered rows print to stdout and the rest to stderr through fail. A row locked meanwhile also
  // makes the result false.
  for (const Pending& p : rows) {
    if (p.state == Pending::Answered) {
      std::printf("%s\n", rowLine(p.row).c_str());
      continue;
    }
    all = false;
    if (p.state == Pending::LockedMeanwhile)
      fail(rowLabel(p.row) + " was locked before it answered: nothing changed there");
    else if (p.state == Pending::Gone)
      fail(rowLabel(p.row) + " is gone: its instance closed (or gave its slot up) before it answered");
    else
      fail("no answer from " + rowLabel(p.row) + " within " + secondsText(timeoutSec) +
           ": its host may be stalled or its plug-ins suspended (an instance answers on its main "
           "thread, about every 20 ms); --timeout waits longer");
  }
  std::fflush(stdout);
  return all;
}

// Looks ROW up among the rows listed now.
bool lookUp(const Client& client, const std::string& given, LiveSlot& row) {
  std::string error;
  if (resolveRow(readRows(client), given, row, error)) return true;
  fail(error);
  return false;
}

// Locked gets the unlock hint with the slot number, e.g. "unlock 7"; every other refusal gets the
// no-previous-result message.
int refused(const LiveSlot& row, RowRefusal why) {
  if (why == RowRefusal::Locked)
    return fail(rowLabel(row) + " is locked: no capture, mode or revert until it is unlocked (" + kProg +
                " unlock " + std::to_string(row.slot) + ")");
  return fail(rowLabel(row) + " has no previous result to revert to");
}

// A request that would change nothing sends nothing and still exits 0, printing the reason
// followed by the row's current line.
int alreadySo(const LiveSlot& row, const std::string& what) {
  std::printf("%s: %s; nothing sent\n%s\n", rowLabel(row).c_str(), what.c_str(), rowLine(row).c_str());
  return kDone;
}

// Posts a row command after the editor's checks and waits for its answer.
int rowCommand(const Client& client, const Args& a, Cmd cmd, uint8_t argument) {
  LiveSlot row;
  if (!lookUp(client, a.words[1], row)) return kFailed;
  const kelvorra::SlotStatus& s = row.status;
  if (const RowRefusal why = rowRefusal(s, cmd); why != RowRefusal::None) return refused(row, why);
  std::function<bool(const kelvorra::SlotStatus&)> answered;
  switch (cmd) {
  case Cmd::Capture:
    if (rowListening(s)) return alreadySo(row, "already listening");
    answered = [](const kelvorra::SlotStatus& now) { return rowListening(now); };
    break;
  case Cmd::Cancel:
    if (!rowListening(s)) return alreadySo(row, "not listening");
    answered = [](const kelvorra::SlotStatus& now) { return !rowListening(now); };
    break;
  case Cmd::SetMode:
    if (s.mode == argument) return alreadySo(row, "already in mode " + modeWord(argument));
    answered = [argument](const kelvorra::SlotStatus& now) { return now.mode == argument; };
    break;
  case Cmd::Lock:
    // argument is 1 for lock and 0 for unlock, as run passes it.
    if (rowLocked(s) == (argument != 0))
      return alreadySo(row, argument ? "already locked" : "already unlocked");
    answered = [argument](const kelvorra::SlotStatus& now) { return rowLocked(now) == (argument != 0); };
    break;
  case Cmd::Revert: {
    // A revert swaps the staged result with the one before it: the staged figures change.
    const kelvorra::SlotStatus before = s;
    // Any change in these figures counts as the answer; before is captured by value, so the
    // comparison is always against the lookup status.
    answered = [before](const kelvorra::SlotStatus& now) {
      return now.gainDb != before.gainDb || now.hasResult != before.hasResult ||
             now.soundClass != before.soundClass || now.rmsDb != before.rmsDb ||
             now.onLastAllResult != before.onLastAllResult;
    };
    break;
  }
  // run never passes Cmd::None; this case only keeps the switch complete.
  case Cmd::None:
    return kFailed;
  }
  // A failed post is reported as the row being gone since the listing.
  if (!postCommand(client, row.slot, row.owner, cmd, argument))
    return fail(rowLabel(row) + " is gone: its instance closed (or gave its slot up) since it was listed");
  std::vector<Pending> rows{{row}};
  // Mode, capture and revert do nothing on a locked track, so a row locked after lookup ends its
  // wait at once. Lock, unlock and cancel keep waiting.
  const bool lockRefuses = cmd == Cmd::SetMode || cmd == Cmd::Capture || cmd == Cmd::Revert;
  return awaitAnswers(client, rows, a.timeoutSec, answered, lockRefuses) ? kDone : kFailed;
}

// lock all / unlock all: every listed row that is not so already, as the editor's Lock all.
int lockAll(const Client& client, const Args& a, bool lock) {
  std::vector<Pending> rows;
  for (const LiveSlot& r : readRows(client))
    if (rowLocked(r.status) != lock) rows.push_back({r});
  if (rows.empty()) {
    std::printf("every listed track is %s already; nothing sent\n", lock ? "locked" : "unlocked");
    return kDone;
  }
  for (Pending& p : rows)
    if (!postCommand(client, p.row.slot, p.row.owner, Cmd::Lock, lock ? 1 : 0)) p.state = Pending::Gone;
  return awaitAnswers(client, rows, a.timeoutSec,
                      [lock](const kelvorra::SlotStatus& now) { return rowLocked(now) == lock; })
             ? kDone
             : kFailed;
}

int rename(const Client& client, const Args& a) {
  LiveSlot row;
  if (!lookUp(client, a.words[1], row)) return kFailed;
  // As the editor's rename field: spaces and tabs around the name go; what does not fit is refused
  // whole, never cut; the name check of the name box applies.
  const std::string text = kelvorra::trimSpacesAndTabs(a.words[2]);
  // 39 bytes plus a terminator fill the 40-byte box: 40 ASCII letters are refused, not cut.
  if (text.size() > 39)
    return fail("the name has " + std::to_string(text.size()) + " bytes; a track name holds at most 39");
  // Zero-filled, so the name in the box is NUL-terminated for nameAcceptable.
  char box[40] = {};
  std::memcpy(box, text.data(), text.size());
  if (!nameAcceptable(box)) return fail("the name holds control characters or is not UTF-8; refused");
  const std::string old(row.status.name, strnlen(row.status.name, 39));
  // Both sides are trimmed, so a rename that only adds surrounding spaces is a no-op. An empty
  // name over an empty old name is a no-op too.
  if (text == kelvorra::trimSpacesAndTabs(old)) return alreadySo(row, "the name is unchanged");

  // writeRename returns false while another writer holds the name box. Each retry first checks
  // that the row still exists, then checks the deadline, then sleeps. awaitAnswers then starts its
  // own deadline, so a rename can take up to about twice --timeout.
  const auto until = Clock::now() + std::chrono::duration<double>(a.timeoutSec);
  while (!writeRename(client, row.slot, row.owner, text.c_str(), nowSeconds())) {
    kelvorra::SlotStatus st{};
    bool gone = false;
    readRow(client, row.slot, row.owner, st, gone);
    if (gone)
      return fail(rowLabel(row) + " is gone: its instance closed (or gave its slot up) since it was listed");
    if (Clock::now() >= until)
      return fail("the name of " + rowLabel(row) + " is being written by another editor; try again");
    std::this_thread::sleep_for(kRenameRetry);
  }
  // An empty name gives the track its host's name back: any other name is the answer then.
  std::vector<Pending> rows{{row}};
  return awaitAnswers(client, rows, a.timeoutSec,
                      [&](const kelvorra::SlotStatus& now) {
                        const std::string name(now.name, strnlen(now.name, 39));
                        return text.empty() ? name != old : name == text;
                      })
             ? kDone
             : kFailed;
}

// Refuses when nothing is listed or no listed row is unlocked. Capture all is posted once to the
// registry, and only the rows unlocked at listing time are waited on, each until it is listening.
int captureAll(const Client& client, const Args& a) {
  const std::vector<LiveSlot> listed = readRows(client);
  if (listed.empty()) return fail("no instance is listed: nothing to capture");
  if (!allFlags(listed.data(), int(listed.size())).anyUnlocked)
    return fail("every listed track is locked: Capture all reaches no one");
  std::vector<Pending> rows;
  for (const LiveSlot& r : listed)
    if (!rowLocked(r.status)) rows.push_back({r});
  if (!postCaptureAll(client, nowSeconds())) return fail("cannot post Capture all");
  return awaitAnswers(
             client, rows, a.timeoutSec, [](const kelvorra::SlotStatus& now) { return rowListening(now); },
             true)
             ? kDone
             : kFailed;
}

// Only rows listening at listing time are waited on, and nothing is posted when there are none.
int cancelAll(const Client& client, const Args& a) {
  std::vector<Pending> rows;
  for (const LiveSlot& r : readRows(client))
    if (rowListening(r.status)) rows.push_back({r});
  if (rows.empty()) {
    std::printf("no listed track is listening; nothing sent\n");
    return kDone;
  }
  if (!postCancelAll(client)) return fail("cannot post Cancel all");
  return awaitAnswers(client, rows, a.timeoutSec,
                      [](const kelvorra::SlotStatus& now) { return !rowListening(now); })
             ? kDone
             : kFailed;
}

// The editor's one button: Revert all, or Redo all once every track it reverted is reverted.
int revertAll(const Client& client, const Args& a) {
  const std::vector<LiveSlot> listed = readRows(client);
  const AllFlags flags = allFlags(listed.data(), int(listed.size()));
  if (!flags.canRevertAll)
    return fail("nothing to revert: no unlocked track holds a capture of the last Capture all");
  // redo follows allReverted at listing time. revertAllChanges picks the rows that the chosen
  // action swaps, and each one waits until onLastAllResult is nonzero after a redo, or zero after
  // a revert.
  const bool redo = flags.allReverted;
  std::vector<Pending> rows;
  for (const LiveSlot& r : listed)
    if (revertAllChanges(r.status, redo)) rows.push_back({r});
  if (!postRevertAll(client, redo)) return fail("cannot post Revert all");
  // Printed before the wait, so the action's name precedes the answered rows on stdout.
  std::printf("%s\n", redo ? "Redo all: the last Capture all's results come back" : "Revert all");
  return awaitAnswers(
             client, rows, a.timeoutSec,
             [redo](const kelvorra::SlotStatus& now) { return (now.onLastAllResult != 0) == redo; }, true)
             ? kDone
             : kFailed;
}

// expectOperands has checked the counts, so words[1] and words[2] exist wherever they are read.
// dispatch handles watch before run, so whatever is left here is rename.
int run(const Client& client, const Args& a) {
  const std::string& c = a.words[0];
  if (c == "capture-all") return captureAll(client, a);
  if (c == "cancel-all") return cancelAll(client, a);
  if (c == "revert-all") return revertAll(client, a);
  if (c == "capture") return rowCommand(client, a, Cmd::Capture, 0);
  if (c == "cancel") return rowCommand(client, a, Cmd::Cancel, 0);
  if (c == "revert") return rowCommand(client, a, Cmd::Revert, 0);
  if (c == "lock" || c == "unlock") {
    // "all" means every row only for lock and unlock; a track named "all" needs its slot number
    // here.
    if (a.words[1] == "all") return lockAll(client, a, c == "lock");
    return rowCommand(client, a, Cmd::Lock, c == "lock" ? 1 : 0);
  }
  if (c == "mode") return rowCommand(client, a, Cmd::SetMode, uint8_t(modeNumber(a.words[2])));
  return rename(client, a);
}

} // namespace

// Stops at the first command word or at "--". A -h, --help or --version seen before that hands
// argv back to the caller. Words that are not commands are passed over, so "foo capture" still
// counts as found and parse then refuses it.
bool dispatch(int argc, char** argv, int& rc) {
  // A command is the first word that is neither an option nor an option's value.
  bool found = false;
  for (int i = 1; i < argc && !found; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "--version") return false;
    if (takesValue(arg))
      ++i;
    else if (arg == "--" || (!arg.empty() && arg[0] != '-'))
      found = isCommand(arg) || arg == "--";
  }
  if (!found) return false;
  try {
    const Args a = parse(argc, argv);
    std::string name, error;
    // The registry name is settled before anything is opened. A bad --segment is a usage error,
    // and without --segment the name comes from KELVORRA_REGISTRY.
    if (!chooseRegistry(a.segment ? &*a.segment : nullptr, name, error)) cli::usageError(kProg, error);
    Client client;
    // watch gets only the name and an unopened client, and returns its own status.
    if (a.words.front() == "watch") {
      rc = watch(client, name, a.json, a.intervalSec);
      return true;
    }
    switch (openRegistry(client, name, error)) {
    case Opened::Absent:
      // A missing registry is a failure with status kFailed, not a usage error.
      rc = fail("no Kelvorra registry \"" + name + "\": no instance has run since boot");
      return true;
    case Opened::Refused:
      rc = fail(error);
      return true;
    case Opened::Yes:
      break;
    }
    rc = run(client, a);
  } catch (const cli::ExitNow& e) {
    rc = e.status;
  }
  return true;
}

} // namespace regtool

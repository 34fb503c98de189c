// kelvorra-registry's rows for its commands and its watch: the registry mapped for posting
// (without a slot of its own), the rows listed as an editor lists them, a ROW argument resolved to
// one of them, and a row as one line of text or one JSON object.
//
// Everything read from the segment comes from other processes and is printed only escaped and
// checked (tools/json_text.hpp). [main] May allocate.
#pragma once

#include "stage/shm/Client.hpp"
#include "stage/shm/Registry.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace regtool {

constexpr const char* kProg = "kelvorra-registry";

// The registry's name for the commands: NAME from --segment, else the one KELVORRA_REGISTRY names
// (else "ra_kelvorra"). A --segment name must be a registry name (1 to 60 of A-Z a-z 0-9 _ -),
// since the instances could not use another; false with the reason otherwise.
bool chooseRegistry(const std::string* given, std::string& name, std::string& error);

enum class Opened { Yes, Absent, Refused };

// Maps an existing, ready registry for posting: the client claims no slot and never creates,
// replaces or repairs a segment. Only a plain file of this user that nobody else may write, whose
// header is complete, is mapped. The further segments beside it are mapped too.
Opened openRegistry(stage::shm::Client& client, const std::string& name, std::string& error);

// The calendar time the slot heartbeats are kept in.
int64_t nowSeconds();

// The listed rows, as an editor lists them; a row caught mid-write is read again a little later
// instead of being left out.
std::vector<stage::shm::LiveSlot> readRows(const stage::shm::Client& client);

// The row of one slot as it stands now, when its owner is still owner and it is live. gone is set
// when the slot has another owner (or none) or its heartbeat is stale; false without gone means
// the status could not be read this time.
bool readRow(const stage::shm::Client& client, int slot, uint64_t owner, kelvorra::SlotStatus& out,
             bool& gone);

// Resolves ROW: a slot number as the listing shows it ("7"), a slot pinned to the owner a listing
// gave for it ("7@00a1..."), or an exact name. False with the reason (for a name held by several
// rows, the rows that hold it).
bool resolveRow(const std::vector<stage::shm::LiveSlot>& rows, const std::string& given,
                stage::shm::LiveSlot& out, std::string& error);

// "slot 7 "Kick In"": how messages name a row (the name escaped).
std::string rowLabel(const stage::shm::LiveSlot& row);
// One line per row: slot, name, status, mode, gain, trim, lock.
std::string rowLine(const stage::shm::LiveSlot& row);
// One JSON object per row, with the field names of the listing's --json.
std::string rowJson(const stage::shm::LiveSlot& row);

std::string modeWord(uint32_t mode); // "auto", "percussive", "sustained", or "invalid"

} // namespace regtool

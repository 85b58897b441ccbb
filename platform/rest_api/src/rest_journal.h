#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "calm_nest/i_connection_hub.h"
#include "rest_request.h"

namespace calm_nest::rest_api {

// The journal endpoint's query and documents: pure functions, no I/O.

inline constexpr uint32_t kJournalDefaultLimit = 100;
inline constexpr uint32_t kJournalMaxLimit = 1000;

// "limit=N" (1 to kJournalMaxLimit), "after=ID" (0 or more) or "before=ID" (1 or more), each
// optional, decimal digits only; after and before together are an error.
Parsed<JournalQuery> ParseJournalQuery(std::string_view query);

// A page read from the database:
//   {"source": "database", "journal": [line texts], "events": [{id, time, kind, gate, device,
//    ip, text}], "next_after": id, "next_before": id or null}
// "journal" holds the lines of every event's text, split at line ends, as the in-memory journal
// reads; "next_after" is the newest id of the page (the cursor given, or 0, when it is empty),
// "next_before" its oldest id (null when it is empty).
nlohmann::json DatabaseJournalJson(const JournalQuery& query,
                                   const std::vector<JournalEntry>& entries);

// The in-memory journal's last `limit` lines, when the database is not there to read:
// {"source": "memory", "journal": [...], "events": [], "next_after": null, "next_before": null}.
nlohmann::json MemoryJournalJson(std::string_view journal, uint32_t limit);

}  // namespace calm_nest::rest_api

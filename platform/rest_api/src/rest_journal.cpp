/*
 * Reads the query of the journal endpoint and builds its answer from database entries or from the
 * in-memory text. ParseJournalQuery settles the limit and at most one cursor, and
 * DatabaseJournalJson uses the same query to work out the cursors for the next request. Both
 * documents have the same members, so a client reads them alike; the in-memory one has no events
 * or cursors. Line splitting is shared, so both treat blank lines the same way.
 */
#include "rest_journal.h"

#include <deque>
#include <limits>
#include <optional>

#include "rest_documents.h"

namespace calm_nest::rest_api {

namespace {

// Hands out views into `text`, without the line feed, and skips empty lines: "a\n\nb\n" gives "a"
// and "b". A last line without a line feed is handed out too.
template <typename Emit>
void ForEachLine(std::string_view text, Emit emit) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    const std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty()) emit(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
}

nlohmann::json OrNull(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

}  // namespace

// A parameter that is present but wrong fails the whole query instead of falling back to its
// default, and the first error found is the one reported. "limit=0" and "after=" both fail; a
// missing limit becomes 100.
Parsed<JournalQuery> ParseJournalQuery(std::string_view query) {
  using Result = Parsed<JournalQuery>;
  constexpr int64_t kMaxId = std::numeric_limits<int64_t>::max();
  JournalQuery parsed;
  parsed.limit = kJournalDefaultLimit;
  if (const auto text = QueryValue(query, "limit")) {
    const auto limit = WholeNumber(*text, 1, kJournalMaxLimit);
    if (!limit) {
      return Result::Fail("limit must be a whole number from 1 to " +
                          std::to_string(kJournalMaxLimit));
    }
    parsed.limit = static_cast<uint32_t>(*limit);
  }
  if (const auto text = QueryValue(query, "after")) {
    parsed.after = WholeNumber(*text, 0, kMaxId);
    if (!parsed.after) return Result::Fail("after must be a journal line id (a whole number)");
  }
  if (const auto text = QueryValue(query, "before")) {
    // Starts at 1, unlike `after`, so the id just before the cursor, which an empty page reports
    // as "next_after", is never negative.
    parsed.before = WholeNumber(*text, 1, kMaxId);
    if (!parsed.before) {
      return Result::Fail("before must be a journal line id (a whole number from 1)");
    }
  }
  if (parsed.after && parsed.before) return Result::Fail("give after or before, not both");
  return Result::Ok(parsed);
}

// Expects the entries in ascending id order, since the cursors are taken from the two ends: a page
// with ids 41 to 50 gives "next_after" 50 and "next_before" 41. An entry whose text has three
// lines adds three items to "journal" but one to "events".
nlohmann::json DatabaseJournalJson(const JournalQuery& query,
                                   const std::vector<JournalEntry>& entries) {
  nlohmann::json lines = nlohmann::json::array();
  nlohmann::json events = nlohmann::json::array();
  for (const JournalEntry& entry : entries) {
    ForEachLine(entry.text, [&](std::string_view line) { lines.push_back(line); });
    events.push_back({{"id", entry.id},
                      {"time", Rfc3339(entry.time)},
                      {"kind", entry.kind},
                      {"gate", OrNull(entry.gate)},
                      {"device", entry.device ? nlohmann::json(FormatDeviceId(*entry.device))
                                              : nlohmann::json(nullptr)},
                      {"ip", entry.ip},
                      {"text", entry.text}});
  }
  // An empty page still needs a cursor to go on from. After 50 it remains 50, before 50 it becomes
  // 49, and with no cursor given it is 0.
  int64_t next_after = query.after.value_or(0);
  if (!entries.empty()) {
    next_after = entries.back().id;
  } else if (query.before) {
    next_after = *query.before - 1;
  }
  return {{"source", "database"},
          {"journal", std::move(lines)},
          {"events", std::move(events)},
          {"next_after", next_after},
          {"next_before",
           entries.empty() ? nlohmann::json(nullptr) : nlohmann::json(entries.front().id)}};
}

nlohmann::json MemoryJournalJson(std::string_view journal, uint32_t limit) {
  // Holds the newest lines in a sliding window, dropping the oldest as soon as there is one too
  // many: with a limit of 2, the lines a, b, c leave b and c. The views point into `journal` and
  // are copied into the document before the return.
  std::deque<std::string_view> kept;
  ForEachLine(journal, [&](std::string_view line) {
    kept.push_back(line);
    if (kept.size() > limit) kept.pop_front();
  });
  nlohmann::json lines = nlohmann::json::array();
  for (std::string_view line : kept) lines.push_back(line);
  return {{"source", "memory"},
          {"journal", std::move(lines)},
          {"events", nlohmann::json::array()},
          {"next_after", nullptr},
          {"next_before", nullptr}};
}

}  // namespace calm_nest::rest_api

/*
 * Reads the journal stream's name and limits from the cluster section of an INI file, collecting a
 * message for each value it refuses. An unreadable file gives the defaults without an error, and a
 * refused value keeps its default while the other keys are still read.
 */
#include "journal_settings.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <optional>

#include "calm_nest/parse_number.h"
#include "cluster_settings.h"

namespace calm_nest::nats_cluster {

namespace {

using Tree = boost::property_tree::ptree;

// Keeps a missing key (nullopt) apart from one present but empty, which matters for the stream
// name.
std::optional<std::string> Text(const Tree& tree, const char* key) {
  const auto value = tree.get_optional<std::string>(std::string(kClusterSection) + "." + key);
  if (!value) return std::nullopt;
  return std::string(TrimSettingBlanks(*value));
}

// Leaves `out` as it was when the key is missing, empty or refused, so the caller's default
// stands. Both bounds are accepted; only a refused value adds a message.
void ReadWhole(const Tree& tree, const char* key, uint32_t min, uint32_t max, const char* unit,
               uint32_t& out, std::vector<std::string>& errors) {
  const auto text = Text(tree, key);
  if (!text || text->empty()) return;
  const auto value = ParseDecimal<uint32_t>(*text);
  if (value && *value >= min && *value <= max) {
    out = *value;
    return;
  }
  errors.push_back(std::string(kClusterSection) + "." + key + " must be a whole number of " + unit +
                   " from " + std::to_string(min) + " to " + std::to_string(max));
}

}  // namespace

JournalStreamSettingsResult LoadJournalStreamSettings(const std::string& path) {
  JournalStreamSettingsResult result;
  JournalStreamSettings& s = result.settings;
  Tree tree;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (const boost::property_tree::ptree_error&) {
    return result;
  }
  if (const auto stream = Text(tree, "JOURNAL_STREAM")) {
    // The empty case is tested first because SubjectToken turns an empty text into "node", which
    // would look like a mismatch. An empty value therefore replaces the default name with an empty
    // one, while a missing key keeps the default.
    if (!stream->empty() && SubjectToken(*stream) != *stream) {
      result.errors.push_back("Cluster.JOURNAL_STREAM \"" + *stream +
                              "\" may hold only letters, digits, '-' and '_'");
    } else {
      s.stream = *stream;
    }
  }
  ReadWhole(tree, "JOURNAL_MAX_AGE_DAYS", 1, kMaxJournalMaxAgeDays, "days", s.max_age_days,
            result.errors);
  ReadWhole(tree, "JOURNAL_MAX_MB", 1, kMaxJournalMaxMb, "MiB", s.max_mb, result.errors);
  ReadWhole(tree, "JOURNAL_QUEUE", 1, kMaxJournalQueue, "lines", s.queue, result.errors);
  return result;
}

}  // namespace calm_nest::nats_cluster

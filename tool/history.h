// The bench tool's history: every record the plug-in saves, in a SQLite
// database (data id, update time, the 57 bytes and one column per register).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tool/cli.h"

struct sqlite3;

namespace zavroctl {

/// Longest a statement may run on the database without bringing a row
/// before it is given up: a hostile database (a view that never ends) cannot
/// stall the tool, and a large one streams however long it takes.
constexpr int kStatementSeconds = 10;

/// One saved record, checked.
struct HistoryRow {
  long long seq = 0;
  std::uint32_t data_id = 0;
  std::string time;                  ///< "YYYY-MM-DD HH:MM:SS"
  std::vector<std::uint8_t> record;  ///< the 57 bytes
};

/// Bounds on the records' update times, as "YYYY-MM-DD HH:MM:SS"; empty: none.
struct TimeRange {
  std::string since, until;
  bool holds(const std::string& time) const {
    return (since.empty() || time >= since) && (until.empty() || time <= until);
  }
};

/// The forms --since and --until take, for help and errors.
extern const char kTimeForms[];

/// --since or --until as a bound of a TimeRange: a date with a time or a
/// prefix of it (the bound is that prefix's first second for since, its last
/// for until), today, yesterday, now, or -N followed by s, m, h or d (that
/// long ago). `now` is the time to count from. Throws Failure (usage) naming
/// the accepted forms.
std::string time_bound(const std::string& option, const std::string& text, bool upper,
                       std::time_t now);

class HistoryDb {
 public:
  /// Opens (and creates, when `create`) the database. Throws Failure.
  HistoryDb(const std::string& path, bool create);
  ~HistoryDb();
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;

  /// Appends one saved record. Throws Failure when it cannot.
  void append(std::uint32_t data_id, const std::vector<std::uint8_t>& record);

  /// Hands each record from `range.since` to `range.until` to `take`, in the
  /// order they were saved, one at a time. Throws Failure (1) naming the
  /// first row that is not a record this tool wrote.
  void each_row(const TimeRange& range, const std::function<void(const HistoryRow&)>& take) const;

  /// The same records, gathered.
  std::vector<HistoryRow> rows(const TimeRange& range) const;

 private:
  /// Arms the statement deadline; SQLite then interrupts a statement that
  /// runs past it.
  void arm() const;

  sqlite3* db_ = nullptr;
  std::string path_;
  mutable long long deadline_ms_ = 0;
};

/// The record's update time as "YYYY-MM-DD HH:MM:SS".
std::string record_time(const std::vector<std::uint8_t>& record);

/// Writes rows out as they come, as a table whose columns line up (each
/// register as the tool shows it, with its unit) or as CSV with a header
/// line (the raw registers, then the shown values under the report's labels).
class HistoryPrinter {
 public:
  explicit HistoryPrinter(bool csv);
  /// The header, a row, the footer: each as text to print at once.
  std::string header() const;
  std::string row(const HistoryRow& row) const;
  std::string footer(long long rows) const;

 private:
  bool csv_;
  std::vector<std::size_t> widths_;  ///< of the table's columns
};

/// `zavroctl history`.
int history_main(const Options& options);

}  // namespace zavroctl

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
  long long unix_time = 0;           ///< the update time, seconds since 1970 UTC
  std::vector<std::uint8_t> record;  ///< the 57 bytes
};

/// Bounds on the records' update times, in seconds since 1970 UTC, both
/// included.
struct TimeRange {
  bool has_since = false, has_until = false;
  long long since = 0, until = 0;
  bool holds(long long unix_time) const {
    return (!has_since || unix_time >= since) && (!has_until || unix_time <= until);
  }
};

/// A moment as local time here: "YYYY-MM-DD HH:MM:SS", and the offset from
/// UTC in force then. Rows come in time order, so the zone is looked up
/// once per quarter hour of them (no zone moves its clocks at a finer step).
class LocalTime {
 public:
  /// "YYYY-MM-DD HH:MM:SS" (`separator` between date and time).
  std::string text(long long unix_time, char separator = ' ');
  /// "+08:00", "-03:30", "+00:00".
  std::string offset_text(long long unix_time);
  int offset(long long unix_time);

 private:
  long long block_ = -1;
  int offset_ = 0;
};

/// The forms --since and --until take, for help and errors.
extern const char kTimeForms[];

/// --since or --until as a bound of a TimeRange: a date with a time or a
/// prefix of it (the bound is that prefix's first second for since, its last
/// for until), local time unless it ends with Z or an offset (+08:00, as the
/// tool's JSON prints times; a fraction of a second is taken and dropped),
/// today, yesterday, now, or -N followed by s, m, h or d (that long ago).
/// `now` is the time to count from. Throws Failure (usage) naming the
/// accepted forms.
long long time_bound(const std::string& option, const std::string& text, bool upper,
                     std::time_t now);

class HistoryDb {
 public:
  /// Opens (and creates, when `create`) the database. Throws Failure.
  HistoryDb(const std::string& path, bool create);
  ~HistoryDb();
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;

  /// Appends one saved record, made at `now` (its update time is local
  /// time then). Throws Failure when it cannot.
  void append(std::uint32_t data_id, const std::vector<std::uint8_t>& record,
              std::time_t now = std::time(nullptr));

  /// Hands each record from `range.since` to `range.until` to `take`, in the
  /// order they were saved, one at a time. Throws Failure (1) naming the
  /// first row that is not a record this tool wrote.
  void each_row(const TimeRange& range, const std::function<void(const HistoryRow&)>& take) const;

 private:
  /// Arms the statement deadline; SQLite then interrupts a statement that
  /// runs past it.
  void arm() const;

  /// Whether the table has the absolute time's columns (a database made
  /// before them has the local wall-clock text alone).
  bool has_unix_time() const;

  sqlite3* db_ = nullptr;
  std::string path_;
  mutable long long deadline_ms_ = 0;
};

/// The record's update time as "YYYY-MM-DD HH:MM:SS".
std::string record_time(const std::vector<std::uint8_t>& record);

/// The record's update time, local time where it was made with `offset`
/// seconds east of UTC, in seconds since 1970 UTC.
long long record_unix_time(const std::vector<std::uint8_t>& record, long offset);

/// Writes rows out as they come, as a table whose columns line up (each
/// register as the tool shows it, with its unit) or as CSV with a header
/// line (the raw registers, then the shown values under the report's labels).
class HistoryPrinter {
 public:
  explicit HistoryPrinter(bool csv);
  /// The header, a row, the footer: each as text to print at once.
  std::string header() const;
  std::string row(const HistoryRow& row);
  std::string footer(long long rows) const;

 private:
  /// A register's shown text, as the table or the CSV puts it.
  const std::string& cell(std::size_t column, std::uint16_t value);

  struct Cell {
    std::uint16_t value = 0;
    std::string text;  ///< empty until made
  };

  bool csv_;
  std::vector<std::size_t> widths_;  ///< of the table's columns
  std::vector<Cell> cells_;          ///< the last text of each register
  LocalTime local_;
};

}  // namespace zavroctl

#include "tool/history.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "tool/output.h"
#include "tool/plot.h"
#include "tool/registers.h"
#include "zavrocontroller/record.h"
#include "zavrocontroller/register_map.h"

namespace zavroctl {

namespace {

constexpr char kDefaultHistory[] = "zavroctl-history.db";

/// Statement that finalises itself.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int past_deadline(void* deadline_ms) {
  return now_ms() > *static_cast<long long*>(deadline_ms) ? 1 : 0;
}

std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

/// A row of the table, column by column.
std::vector<std::string> table_cells(const HistoryRow& row) {
  std::vector<std::string> cells = {std::to_string(row.data_id), row.time};
  for (const auto& r : zavro::kRegisterMap) {
    cells.push_back(std::to_string(field_value(row.record, r)));
  }
  return cells;
}

}  // namespace

std::string record_time(const std::vector<std::uint8_t>& record) {
  if (record.size() != sizeof(ZavroController_Data_t)) return std::string();
  ZavroController_Data_t r;
  std::memcpy(&r, record.data(), sizeof(r));
  char text[32];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", r.update_year, r.update_month,
                r.update_day, r.update_hour, r.update_minute, r.update_second);
  return text;
}

HistoryDb::HistoryDb(const std::string& path, bool create) : path_(path) {
  struct stat st {};
  if (!create && ::stat(path.c_str(), &st) != 0) {
    throw Failure(kExitNoInput,
                  "no history database at " + path + " (record one with poll --history)");
  }
  const int flags = create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw Failure(kExitNoInput, "cannot open history database " + path + ": " + why);
  }
  sqlite3_busy_timeout(db_, 2000);
  sqlite3_progress_handler(db_, 1000, past_deadline, &deadline_ms_);
  if (!create) return;
  std::string sql =
      "CREATE TABLE IF NOT EXISTS history (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
      "data_id INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL";
  for (const auto& r : zavro::kRegisterMap) sql += std::string(", ") + r.field + " INTEGER";
  sql += ")";
  arm();
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string why = message ? message : "unknown error";
    sqlite3_free(message);
    sqlite3_close(db_);
    db_ = nullptr;
    throw Failure(kExitNoInput, "history database " + path + ": " + why);
  }
}

HistoryDb::~HistoryDb() { sqlite3_close(db_); }

void HistoryDb::arm() const { deadline_ms_ = now_ms() + kStatementSeconds * 1000LL; }

void HistoryDb::append(std::uint32_t data_id, const std::vector<std::uint8_t>& record) {
  if (record.size() != sizeof(ZavroController_Data_t)) return;
  std::string sql = "INSERT INTO history (data_id, time, record";
  std::string params = "?, ?, ?";
  for (const auto& r : zavro::kRegisterMap) {
    sql += std::string(", ") + r.field;
    params += ", ?";
  }
  sql += ") VALUES (" + params + ")";
  arm();
  Statement stmt(db_, sql);
  if (!stmt.get()) throw Failure(kExitFailed, "history: " + std::string(sqlite3_errmsg(db_)));
  const std::string time = record_time(record);
  sqlite3_bind_int64(stmt.get(), 1, data_id);
  sqlite3_bind_text(stmt.get(), 2, time.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(stmt.get(), 3, record.data(), static_cast<int>(record.size()),
                    SQLITE_TRANSIENT);
  int column = 4;
  for (const auto& r : zavro::kRegisterMap) {
    sqlite3_bind_int(stmt.get(), column++, field_value(record, r));
  }
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
    throw Failure(kExitFailed, "history: cannot append to " + path_ + ": " + sqlite3_errmsg(db_) +
                                   " (busy or slow for more than " +
                                   std::to_string(kStatementSeconds) + " s?)");
  }
}

std::vector<HistoryRow> HistoryDb::rows(const std::string& since, const std::string& until) const {
  arm();
  Statement stmt(db_, "SELECT seq, data_id, time, record FROM history ORDER BY seq");
  if (!stmt.get()) {
    throw Failure(kExitFailed, "history database " + path_ + ": " + sqlite3_errmsg(db_));
  }
  std::vector<HistoryRow> out;
  long long position = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    ++position;
    sqlite3_stmt* s = stmt.get();
    auto bad = [&](const std::string& what) {
      return Failure(kExitFailed, "history database " + path_ + ", row " +
                                      std::to_string(position) + ": " + what +
                                      " (not a record zavroctl saved)");
    };
    HistoryRow row;
    if (sqlite3_column_type(s, 0) != SQLITE_INTEGER) throw bad("seq is not a whole number");
    row.seq = sqlite3_column_int64(s, 0);
    const sqlite3_int64 id = sqlite3_column_int64(s, 1);
    if (sqlite3_column_type(s, 1) != SQLITE_INTEGER || id < 0 || id > 0xFFFFFFFFLL) {
      throw bad("data_id is not a data id");
    }
    row.data_id = static_cast<std::uint32_t>(id);
    const unsigned char* time = sqlite3_column_text(s, 2);
    if (sqlite3_column_type(s, 2) != SQLITE_TEXT || time == nullptr) throw bad("time is not text");
    row.time = reinterpret_cast<const char*>(time);
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 3));
    const int size = sqlite3_column_bytes(s, 3);
    if (sqlite3_column_type(s, 3) != SQLITE_BLOB || blob == nullptr ||
        size != static_cast<int>(sizeof(ZavroController_Data_t))) {
      throw bad("record is not " + std::to_string(sizeof(ZavroController_Data_t)) + " bytes");
    }
    row.record.assign(blob, blob + size);
    if (!since.empty() && row.time.compare(0, since.size(), since) < 0) continue;
    if (!until.empty() && row.time.compare(0, until.size(), until) > 0) continue;
    out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    throw Failure(
        kExitFailed,
        "history database " + path_ + ": cannot read: " + sqlite3_errmsg(db_) +
            (rc == SQLITE_INTERRUPT ? " (gave up after " + std::to_string(kStatementSeconds) + " s)"
                                    : std::string()));
  }
  return out;
}

std::string history_text(const std::vector<HistoryRow>& rows, bool csv) {
  std::ostringstream o;
  if (csv) {
    o << "data_id,time,record";
    for (const auto& r : zavro::kRegisterMap) o << ',' << r.field;
    o << '\n';
    for (const auto& row : rows) {
      o << row.data_id << ',' << csv_field(row.time) << ','
        << hex(row.record.data(), row.record.size());
      for (const auto& r : zavro::kRegisterMap) o << ',' << field_value(row.record, r);
      o << '\n';
    }
    return o.str();
  }
  std::vector<std::string> header = {"data_id", "time"};
  for (const auto& r : zavro::kRegisterMap) header.push_back(r.label);
  std::vector<std::size_t> widths;
  for (const auto& h : header) widths.push_back(display_width(h));
  std::vector<std::vector<std::string>> table;
  for (const auto& row : rows) {
    table.push_back(table_cells(row));
    for (std::size_t i = 0; i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], display_width(table.back()[i]));
    }
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // Numbers right-aligned; the time and the last column need no padding after.
      const bool number = i != 1;
      std::string cell = padded(cells[i], widths[i], number);
      text += (i ? "  " : "") + cell;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  };
  o << line(header);
  for (const auto& cells : table) o << line(cells);
  if (rows.empty()) o << "(no records)\n";
  return o.str();
}

int history_main(const Options& options) {
  const std::string path = options.history_path.empty() ? kDefaultHistory : options.history_path;
  HistoryDb db(path, false);
  const std::vector<HistoryRow> rows = db.rows(options.since, options.until);
  if (!options.plot_fields.empty()) {
    plot_history(rows, options.plot_fields, options.plot_out);
    err("plotted " + std::to_string(rows.size()) + " records into " + options.plot_out + "\n");
    return kExitOk;
  }
  out(history_text(rows, options.csv));
  return kExitOk;
}

}  // namespace zavroctl

#include "tool/history.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "tool/cli.h"
#include "tool/output.h"
#include "zavrocontroller/record.h"
#include "zavrocontroller/register_map.h"

namespace zavroctl {

namespace {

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

std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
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
  if (!create) return;
  std::string sql =
      "CREATE TABLE IF NOT EXISTS history (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
      "data_id INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL";
  for (const auto& r : zavro::kRegisterMap) sql += std::string(", ") + r.field + " INTEGER";
  sql += ")";
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string why = message ? message : "unknown error";
    sqlite3_free(message);
    throw Failure(kExitNoInput, "history database " + path + ": " + why);
  }
}

HistoryDb::~HistoryDb() { sqlite3_close(db_); }

void HistoryDb::append(std::uint32_t data_id, const std::vector<std::uint8_t>& record) {
  if (record.size() != sizeof(ZavroController_Data_t)) return;
  std::string sql = "INSERT INTO history (data_id, time, record";
  std::string params = "?, ?, ?";
  for (const auto& r : zavro::kRegisterMap) {
    sql += std::string(", ") + r.field;
    params += ", ?";
  }
  sql += ") VALUES (" + params + ")";
  Statement stmt(db_, sql);
  if (!stmt.get()) throw Failure(kExitFailed, "history: " + std::string(sqlite3_errmsg(db_)));
  const std::string time = record_time(record);
  sqlite3_bind_int64(stmt.get(), 1, data_id);
  sqlite3_bind_text(stmt.get(), 2, time.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(stmt.get(), 3, record.data(), static_cast<int>(record.size()),
                    SQLITE_TRANSIENT);
  int column = 4;
  for (const auto& r : zavro::kRegisterMap) {
    sqlite3_bind_int(stmt.get(), column++, zavro::read_register(record.data(), r));
  }
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
    throw Failure(kExitFailed, "history: cannot append to " + path_ + ": " + sqlite3_errmsg(db_));
  }
}

std::string HistoryDb::dump(bool csv) const {
  std::string sql = "SELECT data_id, time, record";
  for (const auto& r : zavro::kRegisterMap) sql += std::string(", ") + r.field;
  sql += " FROM history ORDER BY seq";
  Statement stmt(db_, sql);
  if (!stmt.get()) {
    throw Failure(kExitNoInput, "history database " + path_ + ": " + sqlite3_errmsg(db_));
  }
  std::ostringstream o;
  // Header: data id, time, the record as hex (CSV only), then the registers.
  if (csv) {
    o << "data_id,time,record";
    for (const auto& r : zavro::kRegisterMap) o << ',' << r.field;
    o << '\n';
  } else {
    o << "data_id  time                ";
    for (const auto& r : zavro::kRegisterMap) o << ' ' << r.label;
    o << '\n';
  }
  int rows = 0;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    ++rows;
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.get(), 2));
    const int blob_size = sqlite3_column_bytes(stmt.get(), 2);
    const std::string time = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
    if (csv) {
      o << sqlite3_column_int64(stmt.get(), 0) << ',' << csv_field(time) << ','
        << hex(blob, static_cast<std::size_t>(blob_size));
      for (std::size_t i = 0; i < zavro::kRegisterCount; ++i) {
        o << ',' << sqlite3_column_int(stmt.get(), static_cast<int>(3 + i));
      }
    } else {
      char id[16];
      std::snprintf(id, sizeof(id), "%-8lld",
                    static_cast<long long>(sqlite3_column_int64(stmt.get(), 0)));
      o << id << ' ' << time;
      for (std::size_t i = 0; i < zavro::kRegisterCount; ++i) {
        o << ' ' << sqlite3_column_int(stmt.get(), static_cast<int>(3 + i));
      }
    }
    o << '\n';
  }
  if (!csv && rows == 0) o << "(no records)\n";
  return o.str();
}

int history_main(const std::string& path, bool csv) {
  HistoryDb db(path.empty() ? "zavroctl-history.db" : path, false);
  out(db.dump(csv));
  return kExitOk;
}

}  // namespace zavroctl

/*
 * Turns the --since and --until texts into one TimeRange, opens the history database without
 * creating it, then either hands both to plot_history or streams the rows through a HistoryPrinter
 * to out().
 */
#include "tool/history_command.h"

#include <ctime>
#include <string>

#include "tool/history.h"
#include "tool/output.h"
#include "tool/plot.h"

namespace zavroctl {

int history_main(const Plan& options) {
  // Both bounds count from this one moment, so a relative since and until cannot drift apart.
  const std::time_t now = std::time(nullptr);
  TimeRange range;
  if ((range.has_since = !options.since.empty())) {
    range.since = time_bound("--since", options.since, false, now);
  }
  if ((range.has_until = !options.until.empty())) {
    range.until = time_bound("--until", options.until, true, now);
  }
  HistoryDb db(options.history_path, false);
  if (!options.plot_fields.empty()) {
    const std::size_t drawn = plot_history(db, range, options.plot_fields, options.plot_out);
    err("plotted " + std::to_string(drawn) + " records into " + options.plot_out + "\n");
    return kExitOk;
  }
  HistoryPrinter printer(options.csv);
  std::string block = printer.header();
  long long count = 0;
  db.each_row(range, [&](const HistoryRow& row) {
    block += printer.row(row);
    if (++count % 256 == 0) {  // written in blocks: a write per row would be slow
      out(block);
      block.clear();
    }
  });
  // The last block, short of 256 rows, goes out with the footer; with no rows it still holds the
  // header.
  out(block + printer.footer(count));
  return kExitOk;
}

}  // namespace zavroctl

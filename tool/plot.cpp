#include "tool/plot.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "tool/registers.h"

namespace zavroctl {

namespace {

/// gnuplot's own quoting: single quotes, a quote doubled.
std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

/// Seconds of "YYYY-MM-DD HH:MM:SS" on a common scale, or -1.
long long seconds_of(const std::string& time) {
  std::tm tm{};
  if (!strptime(time.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return -1;
  return static_cast<long long>(timegm(&tm));
}

/// How far apart two records may be before the rounds between them count as
/// missing: well past the usual spacing of the series.
long long gap_after(std::vector<long long> steps) {
  if (steps.empty()) return 0;
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  const long long median = steps[steps.size() / 2];
  return std::max(median * 5 / 2, median + 2);
}

std::vector<const zavro::RegisterSpec*> chosen(const std::string& fields) {
  std::vector<const zavro::RegisterSpec*> out;
  std::stringstream list(fields);
  for (std::string field; std::getline(list, field, ',');) {
    const std::size_t i = zavro::find_register(field.c_str());
    if (i >= zavro::kRegisterCount) {
      std::string names;
      for (const auto& r : zavro::kRegisterMap)
        names += (names.empty() ? "" : ", ") + std::string(r.field);
      throw usage_error("--plot: no register '" + field + "' (one of " + names + ")");
    }
    out.push_back(&zavro::kRegisterMap[i]);
  }
  if (out.empty()) throw usage_error("--plot wants at least one field");
  return out;
}

/// The data block of one register: per device, "time value" lines, a blank
/// line where rounds are missing (gnuplot breaks the line there) and two
/// between devices (gnuplot's data sets, selected with `index`).
std::string data_block(const std::vector<HistoryRow>& rows, const zavro::RegisterSpec& r,
                       std::vector<std::uint32_t>& devices) {
  std::map<std::uint32_t, std::vector<const HistoryRow*>> by_device;
  for (const auto& row : rows) by_device[row.data_id].push_back(&row);
  std::ostringstream o;
  devices.clear();
  for (const auto& [id, series] : by_device) {
    if (!devices.empty()) o << "\n\n";
    devices.push_back(id);
    std::vector<long long> steps;
    for (std::size_t i = 1; i < series.size(); ++i) {
      steps.push_back(seconds_of(series[i]->time) - seconds_of(series[i - 1]->time));
    }
    const long long gap = gap_after(steps);
    for (std::size_t i = 0; i < series.size(); ++i) {
      if (i > 0 && steps[i - 1] > gap) o << "\n";
      std::string time = series[i]->time;
      std::replace(time.begin(), time.end(), ' ', 'T');
      o << time << ' ' << quantity(r, field_value(series[i]->record, r)) << '\n';
    }
  }
  return o.str();
}

std::string script(const std::vector<HistoryRow>& rows,
                   const std::vector<const zavro::RegisterSpec*>& registers, const std::string& out,
                   bool svg) {
  const int panel_height = 260;
  const int height = panel_height * static_cast<int>(registers.size()) + 40;
  std::ostringstream o;
  if (svg) {
    o << "set terminal svg size 1000," << height
      << " dynamic noenhanced font 'sans,11' background '#ffffff'\n";
  } else {
    o << "set terminal pngcairo size 1000," << height << " noenhanced font 'sans,10'\n";
  }
  o << "set encoding utf8\n"
    << "set output " << quoted(out) << "\n"
    << "set xdata time\nset timefmt '%Y-%m-%dT%H:%M:%S'\n"
    << "set grid\nset key top left\nset lmargin 14\nset rmargin 8\n";
  const long long span = seconds_of(rows.back().time) - seconds_of(rows.front().time);
  o << "set format x " << (span > 86400 ? "'%m-%d\\n%H:%M'" : "'%H:%M:%S'") << "\n";
  o << "set multiplot layout " << registers.size() << ",1 title "
    << quoted("zavroctl history, " + rows.front().time + " to " + rows.back().time) << "\n";
  int block = 0;
  for (const zavro::RegisterSpec* r : registers) {
    std::vector<std::uint32_t> devices;
    const std::string data = data_block(rows, *r, devices);
    const std::string name = "$d" + std::to_string(block++);
    o << name << " << EOD\n" << data << "EOD\n";
    const std::string unit = zavro::unit_symbol(r->unit);
    o << "set title " << quoted(std::string(r->field) + "  " + r->label) << "\n";
    o << "set ylabel " << quoted(unit) << "\n";
    const bool coded = r->presentation == zavro::Presentation::kCoded;
    if (coded) {
      // Labels on a step axis, a little room above and below.
      int low = 65535, high = 0;
      o << "set ytics (";
      for (std::size_t i = 0; i < r->codes->size; ++i) {
        const auto& entry = r->codes->entries[i];
        o << (i ? ", " : "") << quoted(entry.label) << ' ' << entry.code;
        low = std::min<int>(low, entry.code);
        high = std::max<int>(high, entry.code);
      }
      o << ")\nset yrange [" << low - 0.5 << ":" << high + 0.5 << "]\n";
    } else {
      o << "set ytics autofreq\nset yrange [*:*]\n";
    }
    o << "plot ";
    for (std::size_t i = 0; i < devices.size(); ++i) {
      o << (i ? ", " : "") << name << " index " << i << " using 1:2 with "
        << (coded ? "steps" : "linespoints pointtype 7 pointsize 0.4") << " linewidth 2 title "
        << quoted("device " + std::to_string(devices[i]));
    }
    o << "\n";
  }
  o << "unset multiplot\n";
  return o.str();
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

void plot_history(const std::vector<HistoryRow>& rows, const std::string& fields,
                  const std::string& out) {
  const auto registers = chosen(fields);
  const bool svg = ends_with(out, ".svg");
  if (!svg && !ends_with(out, ".png")) throw usage_error("--out wants a FILE.svg or FILE.png");
  if (rows.empty()) throw Failure(kExitFailed, "no records to plot (check --since/--until)");

  char path[] = "/tmp/zavroctl-plot-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw Failure(kExitFailed, "cannot write the plot script");
  ::close(fd);
  std::ofstream(path) << script(rows, registers, out, svg);
  // gnuplot's messages come back to say what went wrong; none on success.
  FILE* run = ::popen((std::string("gnuplot ") + path + " 2>&1").c_str(), "r");
  std::string messages;
  char buffer[512];
  while (run && std::fgets(buffer, sizeof(buffer), run)) messages += buffer;
  const int status = run ? ::pclose(run) : -1;
  ::unlink(path);
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    throw Failure(kExitUnavailable, "gnuplot is not installed (apt-get install gnuplot-nox)");
  }
  if (status != 0) {
    std::string first = messages.substr(0, messages.find('\n', messages.find_first_not_of('\n')));
    throw Failure(kExitFailed, "gnuplot could not draw " + out + ": " + first);
  }
}

}  // namespace zavroctl

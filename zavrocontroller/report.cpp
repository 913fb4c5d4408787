// Status report, codes 801 (the document as JSON text) and 803 (the address
// of the document). One document per device, rebuilt from the last completed
// round only when a round has completed since it was last built, so requests
// between two rounds see the same document and the same text byte for byte.
// The text is kept beside the document and written again only when the
// document is rebuilt; holders of the document's address only read it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "zavrocontroller/register_map.h"
#include "zavrocontroller/zavro_controller.h"

namespace {

constexpr int kReportText = 801;
constexpr char kUpdateTimeLabel[] = "更新时间";

/// Two not-a-date-time values count as the same time.
bool same_time(const boost::posix_time::ptime& a, const boost::posix_time::ptime& b) {
  if (a.is_not_a_date_time() || b.is_not_a_date_time()) {
    return a.is_not_a_date_time() && b.is_not_a_date_time();
  }
  return a == b;
}

/// A register as the report shows it. Numbers go through single precision,
/// as the controller's values always have: 253 tenths read 25.299999237060547.
Json::Value presented(const zavro::RegisterSpec& reg, std::uint16_t value) {
  switch (reg.presentation) {
    case zavro::Presentation::kCoded:
      // Labels are literals of the register map: the document points at
      // them instead of keeping copies.
      return Json::Value(Json::StaticString(zavro::translate(*reg.codes, value)));
    case zavro::Presentation::kTenths:
      return Json::Value(static_cast<double>(static_cast<float>(value) / 10.0f));
    case zavro::Presentation::kNumber:
      break;
  }
  return Json::Value(static_cast<double>(static_cast<float>(value)));
}

/// year-month-day hour:minute:second, plain decimal, no padding.
Json::Value update_time_text(const ZavroController_Data_t& r) {
  char text[40];
  std::snprintf(text, sizeof text, "%u-%u-%u %u:%u:%u", unsigned{r.update_year},
                unsigned{r.update_month}, unsigned{r.update_day}, unsigned{r.update_hour},
                unsigned{r.update_minute}, unsigned{r.update_second});
  return Json::Value(text);
}

}  // namespace

void ZavroController::refresh_report() {
  // No round has completed since the last look: the copy is the one already
  // compared, so its lock and its bytes are skipped.
  const unsigned generation = snapshot_generation();
  if (generation == report_generation_) return;
  report_generation_ = generation;

  ZavroController_Data_t record;
  boost::posix_time::ptime update_time;
  read_snapshot(record, update_time);
  if (same_time(update_time, report_time_)) return;

  report_time_ = update_time;
  // Members are assigned in record order and replaced, never removed. Keys
  // are literals that live as long as the plug-in, so the document refers to
  // them rather than copying each one.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  for (const zavro::RegisterSpec& reg : zavro::kRegisterMap) {
    std::uint16_t value;
    std::memcpy(&value, bytes + reg.offset, sizeof value);
    report_[Json::StaticString(reg.label)] = presented(reg, value);
  }
  report_[Json::StaticString(kUpdateTimeLabel)] = update_time_text(record);
  report_text_valid_ = false;
}

int ZavroController::status_report(int code, void* out, int out_len, int& out_size) {
  std::lock_guard<std::mutex> lock(report_mutex_);
  refresh_report();

  if (code == kReportText) {
    if (!report_text_valid_) {
      report_text_ = Json::FastWriter().write(report_);
      report_text_valid_ = true;
    }
    out_size = static_cast<int>(report_text_.size());
    if (out == nullptr || out_len < 0 || static_cast<std::size_t>(out_len) < report_text_.size()) {
      return -1;
    }
    std::memcpy(out, report_text_.data(), report_text_.size());
    return 0;
  }

  // The address is as wide as an address of this machine.
  const Json::Value* document = &report_;
  out_size = static_cast<int>(sizeof document);
  if (out == nullptr || static_cast<std::uint32_t>(out_len) < sizeof document) return -1;
  std::memcpy(out, &document, sizeof document);
  return 0;
}

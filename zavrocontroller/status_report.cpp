#include "zavrocontroller/status_report.h"

#include <cstdint>
#include <cstring>

#include "zavrocontroller/io_codes.h"
#include "zavrocontroller/register_map.h"
#include "zavrocontroller/status_text.h"

namespace zavro {
namespace {

/// Two not-a-date-time values count as the same time.
bool same_time(const boost::posix_time::ptime& a, const boost::posix_time::ptime& b) {
  if (a.is_not_a_date_time() || b.is_not_a_date_time()) {
    return a.is_not_a_date_time() && b.is_not_a_date_time();
  }
  return a == b;
}

Json::Value presented(const RegisterSpec& reg, std::uint16_t value) {
  const ShownValue shown = shown_value(reg, value);
  // A label is copied into the document: a copy of the document must not
  // point into the plug-in's read-only data.
  return shown.label != nullptr ? Json::Value(shown.label) : Json::Value(shown.number);
}

}  // namespace

void StatusReport::refresh(const Snapshot& snapshot) {
  // No round has completed since the last look: the copy is the one already
  // compared, so its lock and its bytes are skipped.
  const unsigned generation = snapshot.generation();
  if (generation == generation_) return;
  generation_ = generation;

  ZavroController_Data_t record;
  boost::posix_time::ptime update_time;
  snapshot.read(record, update_time);
  if (same_time(update_time, report_time_)) return;

  report_time_ = update_time;
  record_ = record;
  if (document_wanted_) build_document();
  // The text comes straight from the record, the bytes the library's writer
  // would make of the document at a fraction of its cost.
  write_status_text(record_, text_);
  text_valid_ = true;
}

void StatusReport::build_document() {
  // Members are assigned in record order and replaced, never removed, so
  // each key is copied once, on the first build.
  for (const RegisterSpec& reg : kRegisterMap) {
    report_[reg.label] = presented(reg, read_register(&record_, reg));
  }
  report_[kUpdateTimeLabel] = update_time_text(record_);
}

int StatusReport::answer(int code, const Snapshot& snapshot, void* out, int out_len,
                         int& out_size) {
  std::lock_guard<std::mutex> lock(report_mutex_);
  refresh(snapshot);

  if (code == io::kReportText) {
    if (!text_valid_) {
      // No round yet: the null document, as the library writes it.
      text_ = Json::FastWriter().write(report_);
      text_valid_ = true;
    }
    out_size = static_cast<int>(text_.size());
    if (out == nullptr || out_len < 0 || static_cast<std::size_t>(out_len) < text_.size()) {
      return -1;
    }
    std::memcpy(out, text_.data(), text_.size());
    return 0;
  }

  if (!document_wanted_) {
    document_wanted_ = true;
    // Before any round the document stays null, as the text says.
    if (!report_time_.is_not_a_date_time()) build_document();
  }
  // The address is as wide as an address of this machine.
  const Json::Value* document = &report_;
  out_size = static_cast<int>(sizeof document);
  if (out == nullptr || static_cast<std::uint32_t>(out_len) < sizeof document) return -1;
  std::memcpy(out, &document, sizeof document);
  return 0;
}

}  // namespace zavro

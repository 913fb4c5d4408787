// The controller's status report (codes 801 and 803): the document's text
// for 801 and one JSON document per device for 803, both made from the round
// snapshot, rebuilt only when a round has completed since they were last
// made. Requests between two rounds therefore see the same document and the
// same text byte for byte.
//
// The text is written straight from the record, so the document is needed
// only by a host that asks for it with 803: until the first 803 a device
// carries no document (most of a device's memory otherwise), and from then
// on every rebuild keeps it current with the text.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <mutex>
#include <string>

#include "device/round_snapshot.h"
#include "host/json.h"
#include "zavrocontroller/record.h"

namespace zavro {

class StatusReport {
 public:
  using Snapshot = RoundSnapshot<ZavroController_Data_t>;

  /// Answers 801 with the document's text, 803 with the document's address;
  /// -1 with the needed size in `out_size` when `out` cannot take it. Holds
  /// report_mutex_ for the whole request.
  int answer(int code, const Snapshot& snapshot, void* out, int out_len, int& out_size);

  /// The document 803 hands out; null until a host has asked for it. Its
  /// holders only read it, between requests.
  const Json::Value& document() const { return report_; }

 private:
  /// Rewrites the text (and the document, once wanted) from the snapshot
  /// when its round is not the one they were made from. Caller holds
  /// report_mutex_.
  void refresh(const Snapshot& snapshot);
  /// Builds report_ from record_. Caller holds report_mutex_.
  void build_document();

  std::mutex report_mutex_;
  /// The document. The host may copy it and keep the copy past the plug-in's
  /// unloading, so it owns every string it holds.
  Json::Value report_;
  /// Update time the text was last made from.
  boost::posix_time::ptime report_time_{boost::posix_time::not_a_date_time};
  /// The record the text was last made from: the first 803 builds the
  /// document of that same round, even when a later round in the same second
  /// has replaced the snapshot since.
  ZavroController_Data_t record_{};
  /// A host has asked for the document: from now on it is kept current.
  bool document_wanted_ = false;
  /// The snapshot generation last looked at.
  unsigned generation_ = 0;
  /// report_ as text; valid while text_valid_. It never leaves the plug-in
  /// but as bytes copied out.
  std::string text_;
  bool text_valid_ = false;
};

}  // namespace zavro

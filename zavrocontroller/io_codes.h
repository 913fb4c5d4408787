// The control codes the host passes to DeviceIoControl, as this driver answers
// them. Every code without a row here is a result query.
#pragma once

namespace zavro::io {

constexpr int kRawWriteSingle = 206;    ///< body: address word, value word
constexpr int kRawWriteMultiple = 210;  ///< body: address word, value words
constexpr int kSetPoint = 310;          ///< body: {"signal_id":…,"SetValue":…}
constexpr int kSwitch = 320;            ///< body: the identifier, or {"signal_id":…}
constexpr int kReportText = 801;        ///< out: the status document as JSON text
constexpr int kReportDocument = 803;    ///< out: the status document's address
/// A result query as hosts send it: a code no row above claims.
constexpr int kResultQuery = 802;

/// Results a result query reads back for the last command.
constexpr int kResultPending = -1;
constexpr int kResultConfirmed = 1;
constexpr int kResultFailed = 3;

}  // namespace zavro::io

// The evaporative air-cooler controller: one object per configured controller.
#pragma once

#include <atomic>
#include <string>

#include "device/uni_data_device.h"
#include "host/devices.h"
#include "host/json.h"
#include "zavrocontroller/record.h"

class ZavroController
    : public UniDataDevice<ZavroController_Data_t, SPModbus, kZavroRecordTypeId> {
 public:
  using Base = UniDataDevice<ZavroController_Data_t, SPModbus, kZavroRecordTypeId>;

  ZavroController();

  // Overrides, in the interface's declaration order.
  double Get_Value(unsigned int id, const std::string& name) const override;
  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                      int& out_size) override;
  ~ZavroController() override;
  int InitSetting(const Json::Value& config) override;
  int RefreshStatus() override;
  int process_payload(tab_type table, unsigned int address) override;
  void RunCheckThreshold() override;

  int index_;                         ///< register page of this controller
  std::atomic<int> control_result_;   ///< -1 pending, 1 confirmed, 3 failed
  std::atomic<int> expected_value_;   ///< what the pending write's echo must carry

 private:
  // ---- commands (codes 206, 210, 310, 320) and write confirmation ----
  /// Confirmation of a command's write from its echo. Returns 0 when `step`
  /// is a confirmation step (the outcome is recorded), 1 otherwise.
  int confirm_write(int step);
  /// Handlers of the dispatcher's codes; each takes the call's arguments.
  int raw_write_single(int code, const void* in, int in_len, void* out, int out_len,
                       int& out_size);
  int raw_write_multiple(int code, const void* in, int in_len, void* out, int out_len,
                         int& out_size);
  int set_point_command(int code, const void* in, int in_len, void* out, int out_len,
                        int& out_size);
  int switch_command(int code, const void* in, int in_len, void* out, int out_len,
                     int& out_size);
  int report_request(int code, const void* in, int in_len, void* out, int out_len,
                     int& out_size);
  int result_query(int code, const void* in, int in_len, void* out, int out_len, int& out_size);
  /// Takes over the exchange for a command: `step_` := step, result pending.
  void take_step(int step);
  /// take_step, then makes the port ready for the command's write.
  void start_command(int step);
  /// Arms the confirmation with `expected` and sends one single-register write.
  void write_single(int address, int value, int expected);

  // ---- status report (codes 801, 803) ----
  /// Answers 801 with the document's text, 803 with its address. Holds
  /// report_mutex_ for the whole request.
  int status_report(int code, void* out, int out_len, int& out_size);
  /// Rebuilds report_ from the last completed round when that round is not
  /// the one it was built from. Caller holds report_mutex_.
  void refresh_report();
};

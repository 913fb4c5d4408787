// The evaporative air-cooler controller: one object per configured controller.
#pragma once

#include <atomic>
#include <string>

#include "device/uni_data_device.h"
#include "host/devices.h"
#include "host/json.h"
#include "zavrocontroller/record.h"
#include "zavrocontroller/register_map.h"
#include "zavrocontroller/status_report.h"

class ZavroController : public UniDataDevice<ZavroController_Data_t, SPModbus, kZavroRecordTypeId> {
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

  int index_;                          ///< register page of this controller
  std::atomic<int> control_result_;    ///< -1 pending, 1 confirmed, 3 failed
  std::atomic<int> expected_value_;    ///< what the pending write's echo must carry
  zavro::StatusReport status_report_;  ///< codes 801 and 803

 private:
  // ---- commands (codes 206, 210, 310, 320) and write confirmation ----
  /// Confirmation of a command's write from its echo. Returns 0 when `step`
  /// is a confirmation step (the outcome is recorded), 1 otherwise.
  int confirm_write(int step);
  /// Handlers of the dispatcher's codes; each takes the call's arguments.
  int raw_write_single(int code, const void* in, int in_len, void* out, int out_len, int& out_size);
  int raw_write_multiple(int code, const void* in, int in_len, void* out, int out_len,
                         int& out_size);
  int set_point_command(int code, const void* in, int in_len, void* out, int out_len,
                        int& out_size);
  int switch_command(int code, const void* in, int in_len, void* out, int out_len, int& out_size);
  int report_request(int code, const void* in, int in_len, void* out, int out_len, int& out_size);
  int result_query(int code, const void* in, int in_len, void* out, int out_len, int& out_size);
  /// Takes over the exchange for a command: `step_` := step, result pending.
  void take_step(int step);
  /// take_step, then makes the port ready for the command's write.
  void start_command(int step);
  /// Arms the confirmation with `expected` and sends one single-register write.
  void write_single(int address, int value, int expected);
  /// write_single to `reg` on this controller's page. A register whose
  /// address Modbus cannot carry is not written: the command reads failed.
  void write_register(const zavro::RegisterSpec& reg, int value, int expected);
  /// Records a command's outcome and ends its exchange.
  void finish_command(bool confirmed);

  // ---- polling round ----
  /// Sends the read of the map's row `row` for this controller's page; false
  /// when its address cannot be sent.
  bool read_row(std::size_t row);

  /// The Modbus address of `reg` on this controller's page in `address`.
  /// False, with one diagnostic line, for a page that puts it outside what a
  /// Modbus request carries: a host keeping 16 bits of it would reach another
  /// page's register.
  [[gnu::always_inline]] bool address_of(const zavro::RegisterSpec& reg, int& address) const {
    // Unpaged registers always fit; a paged one fits exactly when the page does.
    if (reg.paged && !zavro::page_fits(index_)) return refuse_address(reg, index_);
    address = zavro::fitting_register_address(reg, index_);
    return true;
  }
  /// The diagnostic line of address_of, out of the poll path's way; false.
  [[gnu::cold, gnu::noinline]] static bool refuse_address(const zavro::RegisterSpec& reg, int page);
};

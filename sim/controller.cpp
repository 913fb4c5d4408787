// The simulated controller's register file, behaviour and faults.
#include <algorithm>

#include "sim/simulator.h"

namespace zsim {
namespace {

/// One register of the controller: its number, whether it lies on a page, and
/// the value a freshly powered controller reports.
struct RegisterDef {
  // Offset within a page for a paged register, the whole address otherwise: number 21 on page 1 is
  // address 1 * 256 + 21 = 277, while 25 is address 25 whatever the pages.
  int number;
  bool paged;
  std::uint16_t initial;
};

// Register numbers the behaviour refers to.
constexpr int kPower = 17, kMode = 18, kState = 19, kTemperature = 21, kHumidity = 22,
              kWaterLevel = 24, kCleaning = 30, kLinkageTemperature = 35;

// Running states and modes as the controller codes them.
constexpr std::uint16_t kStateOff = 1, kStateStandby = 2, kStateCleaning = 3, kStateCooling = 4,
                        kStateVentilation = 5;
// Any other value written to the mode register is stored as it is; settle_locked() then leaves the
// running page in standby.
constexpr std::uint16_t kModeAutomatic = 0, kModeCooling = 1, kModeVentilation = 2;

// The numbers have gaps (27 and 29, for instance). A gap is an address the controller does not
// serve, so a request whose range crosses one is refused as a whole.
constexpr RegisterDef kRegisters[] = {
    {17, true, 0},    // on/off
    {18, true, 0},    // running mode: automatic
    {19, true, 1},    // running state: off
    {20, true, 0},    // fault code
    {21, true, 265},  // temperature, tenths
    {22, true, 55},   // humidity
    {23, true, 3},    // fan speed
    {24, true, 80},   // water level
    {25, false, 31},  // outdoor temperature
    {26, false, 60},  // outdoor humidity
    {28, false, 0},   // linkage control: off
    {30, true, 0},    // manual cleaning
    {35, true, 28},   // linkage temperature
    {36, true, 70},   // linkage humidity
    {37, true, 2},    // temperature hysteresis
    {38, true, 5},    // humidity hysteresis
    {39, true, 16},   // stop temperature
    {40, true, 20},   // restart temperature
    {52, false, 10},  // highest fan speed
    {53, false, 25},  // outdoor condition temperature
    {54, false, 80},  // outdoor condition humidity
    {55, false, 5},   // low-temperature protection
    {59, false, 1},   // season: summer
};

// Where the dynamics lead: temperatures in tenths, humidity and water level as
// the controller reports them.
constexpr int kCoolingTemperature = 240, kVentilationTemperature = 275, kAmbientTemperature = 290;
constexpr int kCoolingHumidity = 80, kDryHumidity = 55;
// Refilling starts at 20 or below and runs until 90, so the level does not hover around one
// threshold: from 20 it takes 35 ticks of +2.
constexpr int kRefillBelow = 20, kRefillUpTo = 90, kRefillRate = 2;

using modbus::word_at;

// Modbus sends words high byte first: 265 (0x0109) goes out as 01 09.
void put_word(std::vector<std::uint8_t>& out, int value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

Response exception_reply(std::uint8_t function, std::uint8_t code) {
  Response r;
  r.action = Response::Action::kReply;
  r.pdu = {static_cast<std::uint8_t>(function | modbus::kExceptionBit), code};
  return r;
}

/// Moves `value` one unit towards `target`.
std::uint16_t toward(std::uint16_t value, int target) {
  // One unit a call, so the value cannot overshoot the target and stays put once there.
  if (value < target) return value + 1;
  if (value > target) return value - 1;
  return value;
}

// Overwrites a word in place, high byte first. at() throws if the reply is too short instead of
// writing past its end.
void put_word_at(std::vector<std::uint8_t>& out, std::size_t at, int value) {
  out.at(at) = static_cast<std::uint8_t>((value >> 8) & 0xff);
  out.at(at + 1) = static_cast<std::uint8_t>(value & 0xff);
}

}  // namespace

/// The register range a request touches, when its function names one.
Controller::Range Controller::range_of(const std::uint8_t* pdu, std::size_t len) {
  Range r;
  // The cases below read pdu[1] to pdu[4]. A shorter request keeps the default range, and the
  // function that carries it out refuses it by its length.
  if (len < 5) return r;
  switch (pdu[0]) {
    case modbus::kReadHoldingRegisters:
      return {word_at(pdu + 1), word_at(pdu + 3), false};
    case modbus::kWriteSingleRegister:
      return {word_at(pdu + 1), 1, true};
    case modbus::kWriteMultipleRegisters:
      // The count is what the request claims; write_multiple_locked() checks it against the limit
      // and the bytes that came.
      return {word_at(pdu + 1), word_at(pdu + 3), true};
    default:
      return r;
  }
}

// Dynamics and random faults draw from separate generators, so changing the fault rates does not
// shift the course of temperature, humidity and water level for a given seed.
Controller::Controller(Options options)
    : options_(std::move(options)),
      dynamics_rng_(options_.seed),
      fault_rng_(options_.seed ^ 0x5eed5eedu) {
  // unique() removes only neighbouring duplicates, hence the sort. A page left in twice would get
  // its offsets below added twice.
  std::sort(options_.pages.begin(), options_.pages.end());
  options_.pages.erase(std::unique(options_.pages.begin(), options_.pages.end()),
                       options_.pages.end());
  for (const RegisterDef& def : kRegisters) {
    if (!def.paged) {
      registers_[def.number] = def.initial;
      continue;
    }
    for (int page : options_.pages) registers_[page * 256 + def.number] = def.initial;
  }
  // Pages differ a little, so that a master reading the wrong page shows.
  for (int page : options_.pages) {
    // Page 2 starts at 265 + 20 = 285 tenths and humidity 55 + 2 = 57.
    registers_[page * 256 + kTemperature] += page * 10;
    registers_[page * 256 + kHumidity] += page;
    // The keys of `pages_` are what ticking and settling go through, so a page without an entry
    // here would never change its state.
    pages_[page] = PageState{};
  }
  // inject() takes the mutex itself, so it must not be called with the lock held; the constructor
  // holds none.
  for (const Fault& fault : options_.faults) inject(fault);
}

// The public methods lock and the _locked ones expect the lock to be held. The mutex is not
// recursive: a _locked method that called a public one would deadlock.
bool Controller::serves(int address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serves_locked(address);
}

// True only if the whole range exists. An empty range also passes, so callers check the count
// first.
bool Controller::serves_locked(int first, int count) const {
  for (int address = first; address < first + count; ++address)
    if (registers_.count(address) == 0) return false;
  return true;
}

std::uint16_t Controller::get(int address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return value_locked(address);
}

// A pin hides the stored value from the bus, from get() and from settling. An address neither
// pinned nor known reads as 0.
std::uint16_t Controller::value_locked(int address) const {
  auto pin = pins_.find(address);
  if (pin != pins_.end()) return pin->second;
  auto it = registers_.find(address);
  return it == registers_.end() ? 0 : it->second;
}

// Stores without the clamps, which apply only to writes from the bus. An unknown address is
// ignored.
void Controller::set(int address, std::uint16_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  store_locked(address, value);
}

// The stored register is left alone and goes on changing beneath the pin. Pages are settled again
// because a pinned switch, mode or temperature can change the running state.
void Controller::pin(int address, std::uint16_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  pins_[address] = value;
  if (options_.dynamics)
    for (const auto& page : pages_) settle_locked(page.first);
}

// The value stored beneath shows again, including whatever was written or ticked while the pin hid
// it.
void Controller::unpin(int address) {
  std::lock_guard<std::mutex> lock(mutex_);
  pins_.erase(address);
  if (options_.dynamics)
    for (const auto& page : pages_) settle_locked(page.first);
}

void Controller::inject(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A count of zero or less must not enter the queue: take_fault_locked() uses a fault before it
  // counts down, so it would still strike once.
  if (fault.count > 0) faults_.push_back(fault);
}

// Empties the queue only; the random faults set by the rates in the options go on.
void Controller::clear_faults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

Controller::Stats Controller::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

// Runs under one lock, so no request is served between the ticks. Without dynamics it changes
// nothing.
void Controller::step(int ticks) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < ticks; ++i) tick_locked();
}

// The master is not told of a clamp: with a maximum of 30, a write of 40 stores 30 while the echo
// still says 40. Only reading back shows it.
void Controller::store_written_locked(int address, std::uint16_t value) {
  for (const Clamp& clamp : options_.clamps) {
    if (clamp.address == address) value = std::min(std::max(value, clamp.min), clamp.max);
  }
  store_locked(address, value);
}

void Controller::store_locked(int address, std::uint16_t value) {
  auto it = registers_.find(address);
  if (it == registers_.end()) return;
  it->second = value;
  // Without dynamics the running state is a plain register that keeps whatever was last stored.
  if (!options_.dynamics) return;
  // A shared register may matter to every page; settling is cheap.
  for (const auto& page : pages_) settle_locked(page.first);
}

/// Brings a page's running state in line with its switch, mode, cleaning and
/// temperature.
void Controller::settle_locked(int page) {
  // The order of the tests is the precedence: the switch beats cleaning, and cleaning beats the
  // mode. Inputs are read through value_locked(), so pins count.
  const int base = page * 256;
  std::uint16_t state = kStateStandby;
  if (value_locked(base + kPower) == 0) {
    state = kStateOff;
  } else if (value_locked(base + kCleaning) != 0) {
    state = kStateCleaning;
  } else {
    switch (value_locked(base + kMode)) {
      case kModeCooling:
        state = kStateCooling;
        break;
      case kModeVentilation:
        state = kStateVentilation;
        break;
      // Temperature is in tenths and the linkage temperature in whole degrees, hence the * 10. At
      // the start page 1 has 275 against 280 and ventilates; page 2 has 285 and would cool once
      // switched on.
      case kModeAutomatic:
        state = value_locked(base + kTemperature) > value_locked(base + kLinkageTemperature) * 10
                    ? kStateCooling
                    : kStateVentilation;
        break;
      default:
        break;
    }
  }
  // Written directly, because store_locked() would settle the pages again and never return. A pin
  // on the state still wins when it is read.
  registers_[base + kState] = state;
}

void Controller::tick_locked() {
  if (!options_.dynamics) return;
  std::uniform_int_distribution<int> die(0, 11);
  for (auto& entry : pages_) {
    const int base = entry.first * 256;
    PageState& page = entry.second;
    // Read through the pins: a pinned state steers temperature, humidity and water use as a real
    // one would.
    const std::uint16_t state = value_locked(base + kState);
    const bool cooling = state == kStateCooling;

    const int temperature_target = cooling                      ? kCoolingTemperature
                                   : state == kStateVentilation ? kVentilationTemperature
                                                                : kAmbientTemperature;
    // One roll of 0 to 11 serves all three changes, so a page uses one draw a tick whatever its
    // state. Roll 0 can move temperature, humidity and water level together.
    const int roll = die(dynamics_rng_);
    if (roll < 4)  // a third of the ticks
      registers_[base + kTemperature] = toward(registers_[base + kTemperature], temperature_target);
    // Rolls 0 and 6: one tick in six.
    if (roll % 6 == 0)
      registers_[base + kHumidity] =
          toward(registers_[base + kHumidity], cooling ? kCoolingHumidity : kDryHumidity);

    std::uint16_t& level = registers_[base + kWaterLevel];
    if (page.refilling) {
      // Capped so that 89 + 2 ends at 90, which also ends the refill on the next line.
      level = static_cast<std::uint16_t>(std::min(kRefillUpTo, level + kRefillRate));
      page.refilling = level < kRefillUpTo;
    } else if (cooling && roll % 3 == 0 && level > 0) {
      // Reached on rolls 0, 3, 6 and 9, a third of the cooling ticks. The test for > 0 keeps the
      // unsigned level from wrapping to 65535.
      --level;
    }
    if (level <= kRefillBelow) page.refilling = true;

    // Comes after the temperature has moved, since in automatic mode that can switch the page
    // between cooling and ventilation.
    settle_locked(entry.first);
  }
}

// Takes the oldest queued fault that fits the request. Those that do not fit stay queued with
// their counts untouched, and only when none fits are the random faults tried.
bool Controller::take_fault_locked(Link link, bool is_write, int first, int count, Fault& out) {
  // These three kinds alter the answer to a write, so a read passes them over and leaves them for
  // the next write.
  auto applies = [&](FaultKind kind) {
    return is_write || (kind != FaultKind::kWrongEcho && kind != FaultKind::kWrongEchoAddress &&
                        kind != FaultKind::kStoredException);
  };
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!applies(it->kind)) continue;
    // A negative address fits any request. Otherwise it must lie in the range: a read of 4
    // registers from 273 covers 273 to 276 and leaves a fault for 277 waiting.
    if (it->address >= 0 && (it->address < first || it->address >= first + count)) continue;
    // Copied before the count goes down, as erase() below invalidates the iterator.
    out = *it;
    if (--it->count <= 0) faults_.erase(it);
    // A serial line has no connection to drop; silence takes its place.
    if (out.kind == FaultKind::kDropConnection && link == Link::kRtu)
      out.kind = FaultKind::kNoReply;
    return true;
  }
  return random_fault_locked(link, is_write, out);
}

bool Controller::random_fault_locked(Link link, bool is_write, Fault& out) {
  // A rate of zero draws nothing from the generator.
  auto roll = [this](double rate) {
    return rate > 0 && std::uniform_real_distribution<double>(0, 1)(fault_rng_) < rate;
  };
  // `kinds` must not be empty: size() - 1 would wrap round.
  auto pick = [this](const std::vector<FaultKind>& kinds) {
    return kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(fault_rng_)];
  };
  out = Fault{};
  if (roll(options_.timing_fault_rate)) {
    out.kind = pick({FaultKind::kLateReply, FaultKind::kDuplicateReply, FaultKind::kForeignFirst,
                     FaultKind::kDrip, FaultKind::kDecoyFirst, FaultKind::kExceptionFirst,
                     FaultKind::kRepeatAfter});
    out.exception_code = modbus::kSlaveDeviceFailure;
    // For a kind with a second frame the delay is the gap between frames and may be 0. A late or
    // dripping reply needs at least 1 ms to differ from a normal one. The max() calls keep the
    // bounds of the distribution in order.
    const bool second_frame = out.kind != FaultKind::kLateReply && out.kind != FaultKind::kDrip;
    out.delay_ms = second_frame ? std::uniform_int_distribution<int>(
                                      0, std::max(0, options_.second_frame_gap_ms))(fault_rng_)
                                : std::uniform_int_distribution<int>(
                                      1, std::max(1, options_.timing_fault_delay_ms))(fault_rng_);
    return true;
  }
  // Rolled only when no timing fault struck, so a request gets one random fault at most. With
  // rates of 0.1 and 0.2, this one strikes 0.9 * 0.2 = 18% of the time.
  if (!roll(options_.fault_rate)) return false;
  std::vector<FaultKind> kinds = {FaultKind::kNoReply, FaultKind::kBadCrc, FaultKind::kException};
  if (is_write) kinds.push_back(FaultKind::kWrongEcho);
  if (link == Link::kTcp) kinds.push_back(FaultKind::kDropConnection);
  out.kind = pick(kinds);
  out.exception_code = modbus::kSlaveDeviceFailure;
  return true;
}

bool Controller::answers_locked(Link link, std::uint8_t unit) const {
  // On a shared serial line a request for another unit is met with silence, not an exception.
  if (link == Link::kRtu) return unit == options_.unit || unit == modbus::kBroadcastUnit;
  return true;  // a gateway answers every unit, if only to say it is unknown
}

Response Controller::handle(Link link, std::uint8_t unit, const std::uint8_t* pdu,
                            std::size_t len) {
  std::lock_guard<std::mutex> lock(mutex_);
  Response response = handle_locked(link, unit, pdu, len);
  response.response = std::chrono::milliseconds(options_.response_ms);
  return response;
}

Response Controller::handle_locked(Link link, std::uint8_t unit, const std::uint8_t* pdu,
                                   std::size_t len) {
  // Must come first: pdu[0] is read below. Requests dropped here are not counted.
  if (len == 0 || !answers_locked(link, unit)) return {};
  ++stats_.requests;
  const std::uint8_t function = pdu[0];
  // Answered by the gateway before the controller is involved: no tick passes and no fault is used
  // up.
  if (link == Link::kTcp && options_.gateway_exception != 0) {
    ++stats_.replies;
    return exception_reply(function, options_.gateway_exception);
  }
  if (link == Link::kTcp && unit != options_.unit && unit != modbus::kBroadcastUnit &&
      unit != modbus::kTcpDirectUnit) {
    ++stats_.replies;
    return exception_reply(function, modbus::kGatewayTargetFailed);
  }
  // Each request that gets this far advances the simulation by one tick, before it is carried out,
  // so a read reports the values after the tick.
  tick_locked();

  const bool broadcast = link == Link::kRtu && unit == modbus::kBroadcastUnit;
  const Range range = range_of(pdu, len);
  Fault fault;
  // A broadcast uses up no fault, as it has no reply to spoil.
  const bool faulty =
      !broadcast && take_fault_locked(link, range.write, range.first, range.count, fault);
  if (faulty) {
    ++stats_.faults;
    // The kinds handled here end the request before it is carried out, so a write is not stored.
    // For the others the write takes effect and only the reply is altered.
    switch (fault.kind) {
      case FaultKind::kNoReply:
        return {};
      case FaultKind::kDropConnection: {
        Response drop;
        drop.action = Response::Action::kDrop;
        return drop;
      }
      case FaultKind::kException:
        ++stats_.replies;
        return exception_reply(function, fault.exception_code);
      default:
        break;  // carried out below, the reply spoilt afterwards
    }
  }

  if (broadcast && function == modbus::kReadHoldingRegisters) return {};  // nothing to read into
  Response reply = carry_out_locked(pdu, len, range);
  if (broadcast) return {};  // nobody answers a broadcast
  if (faulty) spoil(reply, fault, range, last_reply_);
  // Set after spoil(), which needs the reply before this one. Replies that returned early above
  // are not remembered.
  last_reply_ = reply.pdu;
  ++stats_.replies;
  return reply;
}

Response Controller::carry_out_locked(const std::uint8_t* pdu, std::size_t len,
                                      const Range& range) {
  switch (pdu[0]) {
    case modbus::kReadHoldingRegisters:
      return read_locked(len, range);
    case modbus::kWriteSingleRegister:
      return write_single_locked(pdu, len, range);
    case modbus::kWriteMultipleRegisters:
      return write_multiple_locked(pdu, len, range);
    default:
      return exception_reply(pdu[0], modbus::kIllegalFunction);
  }
}

Response Controller::read_locked(std::size_t len, const Range& range) {
  const std::uint8_t function = modbus::kReadHoldingRegisters;
  // The limit on the count also keeps count * 2 within the reply's single byte-count field.
  if (len != 5 || range.count < 1 || range.count > modbus::kMaxReadCount)
    return exception_reply(function, modbus::kIllegalDataValue);
  if (!serves_locked(range.first, range.count))
    return exception_reply(function, modbus::kIllegalDataAddress);
  ++stats_.reads;
  Response reply;
  reply.action = Response::Action::kReply;
  reply.pdu = {function, static_cast<std::uint8_t>(range.count * 2)};
  for (int a = range.first; a < range.first + range.count; ++a)
    put_word(reply.pdu, value_locked(a));
  return reply;
}

Response Controller::write_single_locked(const std::uint8_t* pdu, std::size_t len,
                                         const Range& range) {
  if (len != 5) return exception_reply(pdu[0], modbus::kIllegalDataValue);
  if (!serves_locked(range.first)) return exception_reply(pdu[0], modbus::kIllegalDataAddress);
  ++stats_.writes;
  store_written_locked(range.first, word_at(pdu + 3));
  Response reply;
  reply.action = Response::Action::kReply;
  // The echo is the request itself, not the register read back.
  reply.pdu.assign(pdu, pdu + 5);
  return reply;
}

Response Controller::write_multiple_locked(const std::uint8_t* pdu, std::size_t len,
                                           const Range& range) {
  // The length is tested before pdu[5] is read. Two registers need a byte count of 4 and a PDU of
  // 6 + 4 = 10 bytes.
  if (len < 6 || range.count < 1 || range.count > modbus::kMaxWriteCount ||
      pdu[5] != range.count * 2 || len != 6 + static_cast<std::size_t>(pdu[5]))
    return exception_reply(pdu[0], modbus::kIllegalDataValue);
  // The whole range is checked before the first store, so a refused write changes nothing.
  if (!serves_locked(range.first, range.count))
    return exception_reply(pdu[0], modbus::kIllegalDataAddress);
  ++stats_.writes;
  for (int i = 0; i < range.count; ++i)
    store_written_locked(range.first + i, word_at(pdu + 6 + 2 * i));
  Response reply;
  reply.action = Response::Action::kReply;
  reply.pdu = {pdu[0]};
  put_word(reply.pdu, range.first);
  put_word(reply.pdu, range.count);
  return reply;
}

// Works on the finished reply only; registers already written stay written. `previous` is the last
// reply remembered, empty until there has been one.
void Controller::spoil(Response& reply, const Fault& fault, const Range& range,
                       const std::vector<std::uint8_t>& previous) {
  // Only a write that succeeded has an echo to falsify; an exception is left as it is.
  const bool echo = range.write && !(reply.pdu.at(0) & modbus::kExceptionBit);
  switch (fault.kind) {
    case FaultKind::kBadCrc:
      reply.corrupt = true;
      break;
    case FaultKind::kWrongEcho:
      // The value of a single write, the count of a multiple one.
      if (echo) put_word_at(reply.pdu, 3, word_at(reply.pdu.data() + 3) + 1);
      break;
    case FaultKind::kWrongEchoAddress:
      if (echo) put_word_at(reply.pdu, 1, word_at(reply.pdu.data() + 1) + 1);
      break;
    case FaultKind::kStoredException:
      // The master hears a failure although the value was stored.
      if (echo) reply.pdu = exception_reply(reply.pdu.at(0), fault.exception_code).pdu;
      break;
    case FaultKind::kLateReply:
      reply.hold = std::chrono::milliseconds(fault.delay_ms);
      break;
    case FaultKind::kRetagged:
      reply.hold = std::chrono::milliseconds(fault.delay_ms);
      reply.retagged = true;
      break;
    case FaultKind::kDuplicateReply:
      // Before any reply is remembered, a copy of the current one stands in.
      reply.first_pdu = previous.empty() ? reply.pdu : previous;
      reply.first_previous = true;
      reply.first_gap = std::chrono::milliseconds(fault.delay_ms);
      break;
    case FaultKind::kDecoyFirst:
      // The false frame goes into `first_pdu`; the real reply stays intact to follow it.
      reply.first_pdu = reply.pdu;
      // Every word after the function code (and a read's byte count) + 1: the
      // values of a read, the value or count of an echo.
      if (!(reply.pdu.at(0) & modbus::kExceptionBit)) {
        // The length tells the two forms apart. A read reply is even (function, byte count, words)
        // and starts at 2: 03 02 01 09 becomes 03 02 01 0A. An echo has 5 bytes and starts at 3,
        // past the address, which stays right: 06 01 12 00 01 becomes 06 01 12 00 02.
        for (std::size_t at = reply.pdu.size() % 2 == 0 ? 2 : 3; at + 1 < reply.pdu.size(); at += 2)
          put_word_at(reply.first_pdu, at, word_at(reply.pdu.data() + at) + 1);
      }
      reply.first_gap = std::chrono::milliseconds(fault.delay_ms);
      break;
    case FaultKind::kExceptionFirst:
      reply.first_pdu = {static_cast<std::uint8_t>(reply.pdu.at(0) | modbus::kExceptionBit),
                         fault.exception_code};
      reply.first_gap = std::chrono::milliseconds(fault.delay_ms);
      break;
    case FaultKind::kRepeatAfter:
      // The random gap can be 0; the repeat is kept at 1 ms or more.
      reply.repeat = std::chrono::milliseconds(std::max(1, fault.delay_ms));
      break;
    case FaultKind::kFlood:
      reply.first_pdu = previous.empty() ? reply.pdu : previous;
      reply.first_previous = true;
      reply.flood = std::chrono::milliseconds(fault.delay_ms);
      break;
    case FaultKind::kForeignFirst:
      reply.first_pdu = reply.pdu;
      reply.first_foreign = true;
      reply.first_gap = std::chrono::milliseconds(fault.delay_ms);
      break;
    case FaultKind::kDrip:
      reply.byte_gap = std::chrono::milliseconds(fault.delay_ms);
      break;
    default:
      break;
  }
}

}  // namespace zsim

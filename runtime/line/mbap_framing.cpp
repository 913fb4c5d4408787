// Modbus TCP framing: the MBAP header (transaction id, protocol id, length,
// unit) ahead of the PDU. Every request carries a fresh transaction id and
// a reply is taken only for its own; the framing remembers which
// transactions of the connection were answered, so a second frame for one
// of them makes that answer doubtful whenever it comes. A gateway that does
// not echo ids is still refused, and named.
#include <bitset>
#include <memory>

#include "modbus/protocol.h"
#include "runtime/line/framing.h"
#include "runtime/line/pdu.h"

namespace hostrt {

namespace {

using modbus::word_at;

class MbapFraming : public Framing {
 public:
  const char* name() const override { return "Modbus TCP"; }

  std::vector<std::uint8_t> encode(int unit, const std::vector<std::uint8_t>& pdu) override {
    // Id 0 is never sent, so a gateway answering with 0 is told apart.
    if (++transaction_ == 0) ++transaction_;
    answered_[transaction_] = false;  // the ids wrap round
    std::vector<std::uint8_t> adu;
    put_word(adu, transaction_);
    put_word(adu, 0);
    put_word(adu, static_cast<int>(pdu.size() + 1));
    adu.push_back(static_cast<std::uint8_t>(unit));
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    return adu;
  }

  Cut cut(std::vector<std::uint8_t>& in, Frame& frame, LineStatus& bad, std::string& why) override {
    if (in.size() < modbus::kMbapHeaderLength) return Cut::kNeedMore;
    const int protocol = word_at(in.data() + 2);
    const int length = word_at(in.data() + 4);
    if (protocol != 0 || length < 2 || length > modbus::kMaxMbapLength) {
      bad = LineStatus::kMalformed;
      why = "the peer answered with something that is not Modbus TCP (";
      if (rtu_frame_at_front(in)) {
        why +=
            "RTU frames, address and CRC, with no MBAP header: a serial-to-Ethernet "
            "converter in its transparent mode, to be read as RTU over TCP";
      } else if (protocol != 0) {
        why += "protocol id " + std::to_string(protocol) + " where Modbus TCP carries 0";
      } else {
        why += "an MBAP length of " + std::to_string(length) + ", which no Modbus frame has";
      }
      why += "); reconnecting";
      return Cut::kBad;
    }
    const std::size_t total = 6 + static_cast<std::size_t>(length);
    if (in.size() < total) return Cut::kNeedMore;
    frame.transaction = word_at(in.data());
    frame.unit = in[6];
    frame.pdu.assign(in.begin() + modbus::kMbapHeaderLength, in.begin() + static_cast<long>(total));
    in.erase(in.begin(), in.begin() + static_cast<long>(total));
    return Cut::kFrame;
  }

  Match match(const Frame& frame) override {
    const auto id = static_cast<std::uint16_t>(frame.transaction);
    if (answered_[id]) return Match::kDoubt;
    if (id == transaction_) return Match::kThis;
    // Replies under an id never sent, or one past the request's: a gateway
    // that does not echo the transaction id. Refused all the same (an id
    // that tells nothing cannot tell a late reply from this one), and named.
    if (id == 0) {
      quirk_ = "the gateway answers with transaction id 0: it does not echo transaction ids";
    } else if (id == static_cast<std::uint16_t>(transaction_ + 1)) {
      quirk_ =
          "the gateway answers with the request's transaction id plus one: it does not echo "
          "transaction ids";
    }
    return Match::kEarlier;
  }

  void answered() override { answered_[transaction_] = true; }
  void restart() override { answered_.reset(); }
  bool numbered() const override { return true; }
  std::string quirk() const override { return quirk_; }

 private:
  static bool rtu_frame_at_front(const std::vector<std::uint8_t>& in) {
    const std::size_t length = modbus::rtu_reply_length(in.data(), in.size());
    return length > 0 && length <= in.size() && modbus::crc_ok(in.data(), length);
  }

  std::uint16_t transaction_ = 0;
  std::bitset<1 << 16> answered_;
  std::string quirk_;
};

}  // namespace

std::unique_ptr<Framing> make_mbap_framing() { return std::make_unique<MbapFraming>(); }

}  // namespace hostrt

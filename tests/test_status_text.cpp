// The status text the plug-in writes straight from the record is what
// Json::FastWriter writes for the status document, byte for byte: every
// value of every presentation, the string quoting, and whole documents
// against the document the plug-in itself hands out (803).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "test_report_clock.h"
#include "zavrocontroller/io_codes.h"
#include "zavrocontroller/status_text.h"

namespace {

using Record = ZavroController_Data_t;

/// The document's member for a register value, by the register map's rule.
Json::Value document_value(const zavro::RegisterSpec& reg, std::uint16_t value) {
  const zavro::ShownValue shown = zavro::shown_value(reg, value);
  return shown.label != nullptr ? Json::Value(shown.label) : Json::Value(shown.number);
}

/// One register of each presentation: plain, tenths and each code table.
std::vector<const zavro::RegisterSpec*> one_per_presentation() {
  std::vector<const zavro::RegisterSpec*> out;
  for (const auto& reg : zavro::kRegisterMap) {
    bool seen = false;
    for (const auto* other : out) {
      seen = seen || (other->presentation == reg.presentation && other->codes == reg.codes);
    }
    if (!seen) out.push_back(&reg);
  }
  return out;
}

std::string fast_writer_value(const Json::Value& v) {
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  return writer.write(v);
}

TEST(StatusText, EveryValueOfEveryPresentationAsTheLibraryWritesIt) {
  const auto presentations = one_per_presentation();
  ASSERT_EQ(presentations.size(), 8u) << "plain, tenths and six code tables";
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  for (const auto* reg : presentations) {
    int mismatches = 0;
    for (std::uint32_t v = 0; v <= 0xFFFF; ++v) {
      const auto value = static_cast<std::uint16_t>(v);
      char text[zavro::kPresentedCapacity];
      const std::string ours(text, zavro::write_presented(text, *reg, value));
      const std::string theirs = writer.write(document_value(*reg, value));
      if (ours != theirs && ++mismatches <= 5) {
        ADD_FAILURE() << reg->field << " = " << v << ": " << ours << " instead of " << theirs;
      }
    }
    EXPECT_EQ(mismatches, 0) << reg->field;
  }
}

TEST(StatusText, QuotesStringsAsTheLibraryDoes) {
  const char* const cases[] = {
      "",
      "plain ASCII ~",
      "\"quoted\" back\\slash /slash",
      "\b\f\n\r\t \x01\x1f\x7f",
      "\xC3\xA9t\xC3\xA9",                  // two-byte sequences
      "无效值 温湿变送器无效",              // three-byte sequences
      "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",  // beyond the basic plane: surrogate pairs
  };
  for (const char* s : cases) {
    std::vector<char> text(2 + 6 * std::strlen(s));
    const std::string ours(text.data(), zavro::write_quoted(text.data(), s));
    EXPECT_EQ(ours, fast_writer_value(Json::Value(s))) << s;
  }
}

class StatusTextDocument : public DeviceTest {
 protected:
  /// The plug-in completes a round with `r` in the second of its update
  /// time, then hands out its document.
  std::string library_text(const Record& r) {
    test_clock::Frozen clock(test_clock::local(r.update_year, r.update_month, r.update_day,
                                               r.update_hour, r.update_minute, r.update_second));
    EXPECT_TRUE(dev().LoadFromCache(reinterpret_cast<const unsigned char*>(&r), sizeof r));
    const Json::Value* document = nullptr;
    int size = 0;
    EXPECT_EQ(dev().DeviceIoControl(zavro::io::kReportDocument, nullptr, 0, &document,
                                    sizeof document, size),
              0);
    return document == nullptr ? std::string() : Json::FastWriter().write(*document);
  }

  std::string our_text(const Record& r) {
    std::string text;
    zavro::write_status_text(r, text);
    return text;
  }

  static void set(Record& r, const zavro::RegisterSpec& reg, std::uint16_t value) {
    zavro::write_register(&r, reg, value);
  }

  static void set_time(Record& r, int year, int month, int day, int hour, int minute, int second) {
    r.update_year = static_cast<std::uint16_t>(year);
    r.update_month = static_cast<std::uint8_t>(month);
    r.update_day = static_cast<std::uint8_t>(day);
    r.update_hour = static_cast<std::uint8_t>(hour);
    r.update_minute = static_cast<std::uint8_t>(minute);
    r.update_second = static_cast<std::uint8_t>(second);
  }
};

TEST_F(StatusTextDocument, WholeDocumentsAsTheLibraryWritesThem) {
  std::vector<Record> records;
  Record zero{};
  set_time(zero, 2000, 1, 1, 0, 0, 0);
  records.push_back(zero);
  Record full;
  std::memset(&full, 0xFF, sizeof full);
  set_time(full, 2037, 12, 31, 23, 59, 59);
  records.push_back(full);
  std::mt19937 random(15);
  for (int i = 0; i < 20; ++i) {
    Record r{};
    for (const auto& reg : zavro::kRegisterMap) {
      // Half the values small, as the controller's are, half anywhere.
      set(r, reg, static_cast<std::uint16_t>(i % 2 == 0 ? random() % 300 : random()));
    }
    set_time(r, 2001 + i, 1 + i % 12, 1 + i, i, 2 * i, 59 - i);
    records.push_back(r);
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    records[i].data_id = kDataId;
    const std::string theirs = library_text(records[i]);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(our_text(records[i]), theirs);
  }
}

TEST_F(StatusTextDocument, LongestDocumentFits) {
  // Every register at the value with its longest text, every time field at
  // its widest: the most the text can ever need.
  Record r{};
  r.data_id = kDataId;
  for (const auto& reg : zavro::kRegisterMap) {
    std::size_t longest = 0;
    for (std::uint32_t v = 0; v <= 0xFFFF; ++v) {
      char text[zavro::kPresentedCapacity];
      const auto n = static_cast<std::size_t>(
          zavro::write_presented(text, reg, static_cast<std::uint16_t>(v)) - text);
      if (n > longest) {
        longest = n;
        set(r, reg, static_cast<std::uint16_t>(v));
      }
    }
  }
  set_time(r, 65535, 255, 255, 255, 255, 255);
  const std::string text = our_text(r);
  EXPECT_LE(text.size(), zavro::kStatusTextCapacity);
  // A time the clock cannot give is never stamped, so the document is
  // compared with that time at its widest real value instead.
  set_time(r, 2037, 12, 31, 23, 59, 59);
  EXPECT_EQ(our_text(r), library_text(r));
}

}  // namespace

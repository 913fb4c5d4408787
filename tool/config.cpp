/*
 * Turns the command line and an optional JSON file into a checked list of device configurations.
 * read_config_file bounds and parses the file; device_configs brings either source to a list of
 * objects and passes each through checked, which settles data id, unit, page and mode. The settled
 * unit and any page or mode from the command line are written back into the JSON, so the plain
 * fields and the JSON agree. Bad input leaves as a Failure, so no partial list is returned.
 */
#include "tool/config.h"

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "device/given_member.h"
#include "device/text_to_int.h"
#include "runtime/device_host.h"
#include "tool/output.h"
#include "tool/profile.h"

namespace zavroctl {

namespace {

Failure invalid(const std::string& where, const std::string& what) {
  return Failure(kExitDataErr, where + ": " + what);
}

/// The reader's words, on one line.
std::string one_line(std::string text) {
  // Runs of blanks, tabs and newlines become one space, written only when another character
  // follows. Leading and trailing ones vanish: "\n a\n  b\n" gives "a b".
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

/// An appSetting member read as the plug-in reads it (its text form, as atoi
/// reads it); only numbers and whole-number text are accepted here, so what
/// the tool shows is what the plug-in will use.
int app_setting(const Json::Value* app, const char* key, long long low, long long high,
                int fallback, const std::string& where) {
  const Json::Value* value = app ? zavro::given_member(*app, key) : nullptr;
  if (value == nullptr) return fallback;
  long long checked = 0;
  if (!hostrt::whole_number(*value, low, high, checked)) {
    throw invalid(where, std::string("\"appSetting\".\"") + key +
                             "\" must be a whole number from " + std::to_string(low) + " to " +
                             std::to_string(high) + ", not " + json_line(*value));
  }
  // The range check has passed, so the text form can go through the plug-in's own reader; the
  // number in `checked` serves only that check.
  return zavro::text_to_int(value->asString());
}

DeviceConfig checked(Json::Value json, std::size_t position, const Plan& options,
                     const std::string& file) {
  DeviceConfig d;
  const std::string where = file.empty() ? "configuration" : "configuration " + file;
  // A device without "data_id" is numbered by its place, from 1. These numbers count as duplicates
  // too: a first device with "data_id" 2 clashes with a second that has none.
  long long id = static_cast<long long>(position + 1);
  if (zavro::given_member(json, "data_id") &&
      !hostrt::whole_number(json["data_id"], 0, 0xFFFFFFFFLL, id)) {
    throw invalid(where, "\"data_id\" must be a whole number from 0 to 4294967295, not " +
                             json_line(json["data_id"]));
  }
  d.data_id = static_cast<std::uint32_t>(id);
  const std::string device = where + ", device " + std::to_string(d.data_id);

  d.unit = options.unit;
  std::string why;
  // A unit on the command line wins, and then the file's "unit" is not even checked.
  if (!options.over_config.unit && !hostrt::read_unit(json, d.unit, why)) {
    throw invalid(device, why);
  }
  json["unit"] = d.unit;

  const Json::Value* given_app = zavro::given_member(json, "appSetting");
  // Has to come before the assignments below: JsonCpp cannot index a string or a number by key, so
  // an "appSetting" of the wrong type must be refused first.
  if (given_app != nullptr && !given_app->isObject()) {
    throw invalid(device, "\"appSetting\" must be an object, not " + json_line(*given_app));
  }
  // --index and --mode name every device's page and mode, as --unit names
  // every device's unit: the command line wins over the file.
  if (options.over_config.index) json["appSetting"]["index"] = *options.over_config.index;
  if (options.over_config.mode) json["appSetting"]["b_mode"] = *options.over_config.mode;
  // Looked up again because the assignments above may have created "appSetting" or changed its
  // members; the earlier pointer can be null although the object now exists.
  const Json::Value* app = zavro::given_member(json, "appSetting");
  d.page = app_setting(app, "index", 0, profile::kLastPage, options.index, device);
  d.mode = app_setting(app, "b_mode", -2147483647LL, 2147483647LL, options.mode, device);
  d.json = std::move(json);
  return d;
}

}  // namespace

Json::Value read_config_file(const std::string& path) {
  struct stat st {};
  // Only regular files pass. A directory has no text to read, and opening a FIFO could block
  // waiting for a writer.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Failure(kExitNoInput, "cannot read configuration " + path);
  }
  // Checked before the file is opened, so an oversized one is never loaded. A file of exactly
  // kMaxConfigBytes is accepted.
  if (st.st_size > kMaxConfigBytes) {
    throw Failure(kExitDataErr, "configuration " + path + " is " + std::to_string(st.st_size) +
                                    " bytes; a configuration is at most " +
                                    std::to_string(kMaxConfigBytes) + " bytes");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) throw Failure(kExitNoInput, "cannot read configuration " + path);
  std::stringstream text;
  text << file.rdbuf();
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  builder["stackLimit"] = kMaxConfigDepth;
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    // JsonCpp reports a syntax error by returning false but throws when stackLimit is exceeded;
    // the catch leaves `parsed` false so both end in the same Failure below.
    parsed = Json::parseFromStream(builder, text, &root, &errors);
  } catch (const Json::Exception& e) {
    errors = std::string(e.what()) + " (nesting deeper than " + std::to_string(kMaxConfigDepth) +
             " levels)";
  }
  if (!parsed) {
    throw Failure(kExitDataErr,
                  "configuration " + path + " is not valid JSON: " + one_line(errors));
  }
  return root;
}

std::vector<DeviceConfig> device_configs(const Plan& options) {
  const std::string& file = options.config_path;
  Json::Value root;
  if (file.empty()) {
    // Without a file, one object is made from the options. It has no "data_id", so its device gets
    // number 1.
    root["appSetting"]["index"] = options.index;
    root["appSetting"]["b_mode"] = options.mode;
  } else {
    root = read_config_file(file);
  }
  std::vector<Json::Value> items;
  if (root.isObject()) {
    items.push_back(root);
  } else if (root.isArray() && !root.empty()) {
    for (const auto& item : root) {
      if (!item.isObject()) {
        throw invalid("configuration " + file, "every element of the array must be an object");
      }
      items.push_back(item);
    }
  } else {
    throw Failure(kExitDataErr,
                  "configuration " + file + " must be an object or a non-empty array of objects");
  }
  std::vector<DeviceConfig> out;
  std::set<std::uint32_t> ids;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.push_back(checked(items[i], i, options, file));
    // The id is compared after checked has settled it, so given and position-made ids share one
    // set.
    if (!ids.insert(out.back().data_id).second) {
      throw invalid("configuration " + file,
                    "two devices have \"data_id\" " + std::to_string(out.back().data_id));
    }
  }
  return out;
}

}  // namespace zavroctl

// How the configuration's members are read: a member given as null counts as
// not given.
#pragma once

#include <cstring>

#include "host/json.h"

namespace zavro {

/// The member `key` of `object` when it is given: it exists and is not null.
/// A value that is not an object has no members.
inline const Json::Value* given_member(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  const Json::Value* member = object.find(key, key + std::strlen(key));
  return member != nullptr && !member->isNull() ? member : nullptr;
}

}  // namespace zavro

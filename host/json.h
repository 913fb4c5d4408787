// jsoncpp, as the host and the plug-in share it.
//
// The plug-in does not link jsoncpp: its jsoncpp symbols are resolved against
// the loading process so both sides use one copy. jsoncpp's headers only mark
// their API for export when building the library itself, so under hidden
// visibility the references must be forced to default visibility here.
#pragma once

#pragma GCC visibility push(default)
#include <json/json.h>
#pragma GCC visibility pop

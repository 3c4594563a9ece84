// The settings records share the error of the main settings file.
#pragma once

#include "core/settings/error.hpp"

namespace vandrelle::settings_records {

using settings::Error;

}  // namespace vandrelle::settings_records

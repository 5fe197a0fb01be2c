// SPDX-License-Identifier: Apache-2.0
#include "host/function_tables.h"

extern "C" {
TAM_PLUGIN_API MigSetupFnc aMigSetupFnc = {};
}

/*
 * Defines the zero-initialised host table that CustomInit copies into field by field.
 */
#include "host/function_tables.h"

extern "C" {
TAM_PLUGIN_API MigSetupFnc aMigSetupFnc = {};
}

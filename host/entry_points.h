// SPDX-License-Identifier: Apache-2.0
// The plug-in library's entry points, under plain (C) names, and the data
// exported beside them. The host calls them one at a time, in the order
// GetVersionInfo, CustomInit, SupportVersion, CustomMain, ExecuteCalc,
// Execute, Kill. Nothing is reported but through the results.
#ifndef TAM_HOST_ENTRY_POINTS_H
#define TAM_HOST_ENTRY_POINTS_H

#include <cstdint>

#include "host/export.h"
#include "host/function_tables.h"

class SetupMigrationPlugin;

extern "C" {

// The one plug-in object, made when the library is loaded; null after Kill.
extern TAM_PLUGIN_API SetupMigrationPlugin* pPlugin;
// Exported for the host; the plug-in never reads or writes them.
extern TAM_PLUGIN_API void* static_pEnv;
extern TAM_PLUGIN_API void* static_pModuleList;

// A new version record, allocated with the global operator new; the caller
// owns it.
TAM_PLUGIN_API VersionInfo* GetVersionInfo();
// Checks and keeps the host's table and fills in the plug-in's. 0, and
// nothing written, for a missing table, a host version above 1 or a missing
// plug-in table.
TAM_PLUGIN_API int CustomInit(const MigSetupFnc* pSetupFnc, MigCustomFnc* pCustomFnc);
// 1 when the plug-in migrates the named old installation.
TAM_PLUGIN_API int SupportVersion(const String& rVersion);
// Hands over the setup environment (it stays the host's); 0 without a
// plug-in object.
TAM_PLUGIN_API int CustomMain(SiCustomEnvironment* pEnv, void* pCustomData);
// The bytes the migration will transfer. 0 without a plug-in object, an
// accepted host table or an environment.
TAM_PLUGIN_API uint32_t ExecuteCalc();
// The migration itself; returns the tasks' sum as ExecuteCalc does.
TAM_PLUGIN_API uint32_t Execute();
// Destroys the plug-in object.
TAM_PLUGIN_API void Kill();
}

// The entry points' types, for hosts that bind them by name.
using PFN_GetVersionInfo = VersionInfo* (*)();
using PFN_CustomInit = int (*)(const MigSetupFnc*, MigCustomFnc*);
using PFN_SupportVersion = int (*)(const String&);
using PFN_CustomMain = int (*)(SiCustomEnvironment*, void*);
using PFN_ExecuteCalc = uint32_t (*)();
using PFN_Execute = uint32_t (*)();
using PFN_Kill = void (*)();

#endif

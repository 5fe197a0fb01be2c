// SPDX-License-Identifier: Apache-2.0
// The fixed tables of the content views task, built when the library is
// loaded and destroyed when it is unloaded. Each ends with an empty String;
// readers stop there.
#ifndef TAM_TASKS_VIEWS_VIEWS_TABLES_H
#define TAM_TASKS_VIEWS_VIEWS_TABLES_H

#include "platform/string.h"

// URL prefixes whose views are transferred, in the order they are tried.
extern const String aURLSchemes[10];
// Cache files that are transferred whenever the source has a views list.
extern const String aCacheFileNames[2];
// Keys of the profile group "INet" carried into the target profile.
extern const String aINetKeys[28];

#endif

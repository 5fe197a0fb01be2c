// SPDX-License-Identifier: Apache-2.0
// What the plug-in library exports: the entry points, their data and the two
// environment descriptor classes. Everything else is hidden (plugin.map).
#ifndef TAM_HOST_EXPORT_H
#define TAM_HOST_EXPORT_H

#define TAM_PLUGIN_API __attribute__((visibility("default")))

#endif

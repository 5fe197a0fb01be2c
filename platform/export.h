// SPDX-License-Identifier: Apache-2.0
// Visibility of the runtime library's interface: everything else is hidden.
#ifndef TAM_PLATFORM_EXPORT_H
#define TAM_PLATFORM_EXPORT_H

#define TAM_PLATFORM_API __attribute__((visibility("default")))

#endif

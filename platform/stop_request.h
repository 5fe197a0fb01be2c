// A request that the running migration stop at its next safe point.
//
// The plug-in's host cannot ask the plug-in to stop: the plug-in has no
// such entry point, and its tasks run to their end. So the runtime stops
// instead: once a stop is requested, every further change it is asked to
// make (a copy, a directory, a profile save, a mode change, a storage file)
// is refused, quietly, and the tasks run out without changing anything
// more. A change already under way is finished or not made at all.
#ifndef TAM_PLATFORM_STOP_REQUEST_H
#define TAM_PLATFORM_STOP_REQUEST_H

#include "platform/export.h"

// Asks for the stop; safe to call from a signal handler.
TAM_PLATFORM_API void RequestStop() noexcept;
// True once a stop was requested.
TAM_PLATFORM_API bool IsStopRequested() noexcept;
// Forgets the request, for a process that runs more than one migration.
TAM_PLATFORM_API void ClearStopRequest() noexcept;

#endif

// SPDX-License-Identifier: Apache-2.0
// A request that the running migration stop at its next safe point.
//
// The plug-in's host cannot ask the plug-in to stop: the plug-in has no
// such entry point, and its tasks run to their end. So the runtime stops
// instead: once a stop is requested, every further change it is asked to
// make (a copy, a directory, a profile save, a mode change, a storage file)
// is refused, quietly, and the tasks run out without changing anything
// more. A change already under way is finished or not made at all.
//
// RequestStop, IsStopRequested and ClearStopRequest are switches of the run,
// declared with the others in run_switches.h.
#ifndef TAM_PLATFORM_STOP_REQUEST_H
#define TAM_PLATFORM_STOP_REQUEST_H

#include "platform/run_switches.h"

#endif

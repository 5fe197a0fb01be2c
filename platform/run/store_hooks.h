// SPDX-License-Identifier: Apache-2.0
// The storage library's rules for a run: the hooks by which a stop request,
// what-if mode and a privileged run's policy hold for the storage files it
// creates, and by which the change listener hears of them. The storage
// library knows nothing of the runtime; it calls hooks of its own
// (store_setFilePlacingHook and the others, platform/store/store.h), and
// these pass the calls on. Internal to the runtime library.
//
// After a stop request the placing hook refuses the new file, which the
// library then discards, and that refusal is not told as a failure. In
// what-if mode it refuses it too and tells it as made, with the size it
// would have (the overlay keeps it). Under a privileged run's policy it
// refuses a file whose directory is reached through a link below the
// target root, or whose name is a link (ELOOP), and gives the file to the
// target owner through its descriptor before it has a name.
#ifndef TAM_PLATFORM_RUN_STORE_HOOKS_H
#define TAM_PLATFORM_RUN_STORE_HOOKS_H

namespace tam_platform {

// Registers the placing, not-created and temporary hooks, listener or not;
// once per process, later calls do nothing. Called by StartRuntime
// (run_switches.h).
void StartStoreHooks();

// Connects the hook that tells the listener of each storage file created
// (bOn), or takes it away: it is needed only while a listener listens.
void ConnectCreatedHook(bool bOn);

}  // namespace tam_platform

#endif
